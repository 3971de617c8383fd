// The target address dialog opened from IP Address: what OK, Enter, Cancel, Esc and the close
// box do to TargetAddress, and the two lines written afterwards.
#include <QLineEdit>
#include <QtTest>
#include <functional>
#include <memory>

#include "mainwindow/AddressText.h"
#include "CInputIP.h"
#include "MainWindowHarness.h"

using zubrel::testing::MainWindowHarness;

namespace {

// Longer than the 99 bytes an address may keep. The digits take one byte each, so left(99) gives
// exactly the part expected to survive the cut.
const QString k120Characters = QString(QLatin1Char('7')).repeated(120);

QPushButton* DialogButton(QWidget* dialog, const char* name) {
    return dialog->findChild<QPushButton*>(QLatin1String(name));
}

// The lookup goes by object name and yields null when nothing matches, so the names used here must
// stay equal to the dialog's own.
QLineEdit* DialogEdit(QWidget* dialog) {
    return dialog->findChild<QLineEdit*>(QStringLiteral("IDC_ADDRESS_EDIT"));
}

// Replaces the edit's text by typing, as the operator would.
void Retype(QWidget* dialog, const QString& text) {
    QLineEdit* edit = DialogEdit(dialog);
    QTest::mouseClick(edit, Qt::LeftButton);
    // Select-all and Delete have to come before the typing. For an empty text keyClicks sends
    // nothing, so without them the old address would stay and the emptied-edit row would not test
    // an empty edit.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

}  // namespace

// The dialog is modal, so a test first hands h->watch a handler and only then clicks IP Address.
// The handler works the dialog from inside that click, and the comparisons after it see the
// finished result.
class AddressDialogTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MainWindowHarness> h;

private slots:
    // Qt Test runs this before each test and each data row, so an address set by one row cannot
    // reach the next. A failed QVERIFY here skips the test body.
    void init() {
        h = std::make_unique<MainWindowHarness>();
        QVERIFY(h->Open());
    }
    void cleanup() { h.reset(); }

    void opensWithTheAddressAndTheFocusOnOk() {
        QString caption;
        QString shown;
        QString focus;
        h->watch.WhenShown(QStringLiteral("IDD_INPUTIP"), [&](QWidget* dialog) {
            caption = dialog->windowTitle();
            shown = DialogEdit(dialog)->text();
            // Focus must be read before the click on OK, which ends the dialog.
            focus = QApplication::focusWidget()->objectName();
            QTest::mouseClick(DialogButton(dialog, "IDOK"), Qt::LeftButton);
        });
        h->Click("IDC_IPADDRESS");
        QCOMPARE(caption, QStringLiteral("IP Address"));
        QCOMPARE(shown, QStringLiteral("192.168.1.111"));
        QCOMPARE(focus, QStringLiteral("IDOK"));
        // Nothing was typed, so OK must hand back the address the dialog opened with.
        QCOMPARE(h->window->TargetAddress(), std::string("192.168.1.111"));
        QCOMPARE(h->Text("IDC_STATUS"), std::string("Now IP address = 192.168.1.111"));
        QCOMPARE(h->Text("IDC_ADDRESS_LINE"), std::string("Now IP address = 192.168.1.111"));
    }

    // Qt Test pairs this table with the slot of the same name without _data and runs that slot
    // once per row. Each row gives the typed text, a keyword for the way the dialog ends, and the
    // address expected afterwards.
    void endsTakeOrDiscardTheTypedText_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("expected");
        QTest::newRow("OK takes a new address") << "198.18.0.7"
                                                << "ok"
                                                << "198.18.0.7";
        QTest::newRow("Enter in the edit acts as OK") << "198.18.0.7"
                                                      << "enter"
                                                      << "198.18.0.7";
        QTest::newRow("Cancel discards") << "198.18.0.7"
                                         << "cancel"
                                         << "192.168.1.111";
        QTest::newRow("Esc discards") << "198.18.0.7"
                                      << "escape"
                                      << "192.168.1.111";
        QTest::newRow("the close box discards") << "198.18.0.7"
                                                << "close"
                                                << "192.168.1.111";
        QTest::newRow("an emptied edit empties the address") << ""
                                                             << "ok"
                                                             << "";
        QTest::newRow("120 characters: the first 99 are taken")
            << k120Characters << "ok" << k120Characters.left(99);
        QTest::newRow("a leading space is kept") << " 198.18.0.7"
                                                 << "ok"
                                                 << " 198.18.0.7";
        QTest::newRow("a host name is taken as typed") << "device.test"
                                                       << "ok"
                                                       << "device.test";
        QTest::newRow("an end through neither button takes the text") << "198.18.0.9"
                                                                      << "hidden"
                                                                      << "198.18.0.9";
    }
    void endsTakeOrDiscardTheTypedText() {
        QFETCH(QString, typed);
        QFETCH(QString, end);
        QFETCH(QString, expected);
        // Puts another text in the status field first, so the later comparison shows that closing
        // the dialog rewrote it.
        h->window->SetFieldText(zubrel::WindowField::Status, "Succeed !!");
        bool closedByButton = false;
        h->watch.WhenShown(QStringLiteral("IDD_INPUTIP"), [&](QWidget* dialog) {
            Retype(dialog, typed);
            if (end == QLatin1String("ok")) {
                QTest::mouseClick(DialogButton(dialog, "IDOK"), Qt::LeftButton);
            } else if (end == QLatin1String("enter")) {
                // The key goes to the edit, not to the OK button, so this row covers the way from
                // the edit to OK.
                QTest::keyClick(DialogEdit(dialog), Qt::Key_Return);
            } else if (end == QLatin1String("cancel")) {
                QTest::mouseClick(DialogButton(dialog, "IDCANCEL"), Qt::LeftButton);
            } else if (end == QLatin1String("escape")) {
                QTest::keyClick(DialogEdit(dialog), Qt::Key_Escape);
            } else if (end == QLatin1String("close")) {
                dialog->close();
            } else {
                dialog->hide();  // the modal run ends without OK or Cancel
            }
            // Read inside the handler, while the dialog object still exists. The cast is unchecked
            // and relies on IDD_INPUTIP being a CInputIP.
            closedByButton = static_cast<CInputIP*>(dialog)->AddressDialogClosedByButton();
        });

        h->Click("IDC_IPADDRESS");

        // Must be checked first: if the handler never ran, closedByButton would still be false and
        // would match the "hidden" row.
        QCOMPARE(h->watch.Answered(), 1);
        // Cancel, Esc and the close box count as buttons here too; only the bare hide() does not.
        QCOMPARE(closedByButton, end != QLatin1String("hidden"));
        QCOMPARE(QString::fromStdString(h->window->TargetAddress()), expected);
        const std::string line = "Now IP address = " + expected.toStdString();
        QCOMPARE(h->Text("IDC_STATUS"), line);
        QCOMPARE(h->Text("IDC_ADDRESS_LINE"), line);
        // Enter, Esc or a close meant for the dialog must not close the main window as well.
        QVERIFY(h->window->isVisible());
    }

    void theAddressIsCutAtNinetyNineBytesWithoutSplittingACharacter_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        const QString a98 = QString(QLatin1Char('a')).repeated(98);
        QTest::newRow("99 bytes stay whole") << a98 + "b" << a98 + "b";
        // In UTF-8 this is 98 + 2 = 100 bytes. A plain cut at 99 would keep half of the last
        // character, so only the 98 letters remain.
        QTest::newRow("a two-byte character that would end at byte 100 is left out")
            << a98 + QStringLiteral("é") << a98;
        // 60 characters make 120 bytes; 49 of them take 98, and a fiftieth would end at byte 100.
        QTest::newRow("two-byte characters only")
            << QStringLiteral("é").repeated(60) << QStringLiteral("é").repeated(49);
        // 40 characters make 120 bytes, and 33 of them fill the 99 exactly.
        QTest::newRow("three-byte characters only")
            << QStringLiteral("關").repeated(40) << QStringLiteral("關").repeated(33);
    }
    void theAddressIsCutAtNinetyNineBytesWithoutSplittingACharacter() {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        // Calls the cutting function directly, without the dialog. A split character would decode
        // to a replacement character and fail the comparison.
        QCOMPARE(QString::fromStdString(zubrel::CutToTargetAddressLimit(typed.toStdString())),
                 kept);
    }

    void aLongAddressShowsWholeInTheAddressLine() {
        h->watch.WhenShown(QStringLiteral("IDD_INPUTIP"), [](QWidget* dialog) {
            Retype(dialog, k120Characters);
            QTest::keyClick(DialogEdit(dialog), Qt::Key_Return);
        });
        h->Click("IDC_IPADDRESS");
        // The limit applies to the address alone, not to the line: 17 characters of lead text plus
        // 99 digits give 116.
        const QString line = QStringLiteral("Now IP address = ") + k120Characters.left(99);
        QCOMPARE(h->Child<QLineEdit>("IDC_ADDRESS_LINE")->text(), line);
        QCOMPARE(h->Child("IDC_ADDRESS_LINE")->toolTip(), line);
    }
};

QTEST_MAIN(AddressDialogTest)
#include "AddressDialogTest.moc"
