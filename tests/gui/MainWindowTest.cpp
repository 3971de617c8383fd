// The main window as the operator meets it: its state at opening, its layout in dialog units,
// the keys that press its buttons or end it, the About box and the progress bar's bounds.
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "CAboutDlg.h"
#include "DialogUnits.h"
#include "MainWindowHarness.h"
#include "devicelink/StatusTexts.h"
#include "qtcommon/AppIcon.h"

using zubrel::testing::MainWindowHarness;

// Drives the main window with key presses, mouse clicks and direct calls, and reads the outcome
// from its child widgets, found by object name. Each test gets its own harness, whose window
// exists but stays hidden until the test calls Open; tests of focus, keys or layout need that,
// while those that only read values back do without. Where an action opens another dialog or a
// menu, the test first registers a handler with the harness's watch, because the action returns
// only after that dialog or menu has ended. What a handler sees is copied into locals and compared
// afterwards.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Built by init and destroyed by cleanup around each test and data row, so texts, ranges and
    // registered handlers start afresh.
    std::unique_ptr<MainWindowHarness> h;

    // Closes the About box the way `how` says once it shows.
    void CloseAboutWhenShown(const QString& how) {
        // Copies the text into the handler, which runs after this function has returned. Any value
        // other than the two named ones closes the box through close(), so a misspelt one would
        // pass as the close box.
        h->watch.WhenShown(QStringLiteral("IDD_ABOUTBOX"), [how](QWidget* about) {
            if (how == QLatin1String("quit button")) {
                QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("IDOK")),
                                  Qt::LeftButton);
            } else if (how == QLatin1String("escape")) {
                QTest::keyClick(about, Qt::Key_Escape);
            } else {
                about->close();  // the close box
            }
        });
    }

private slots:
    // Leaves the window hidden, unlike the setup of the Load BIN tests; a test that needs it shown
    // and focused calls Open itself.
    void init() { h = std::make_unique<MainWindowHarness>(); }
    void cleanup() { h.reset(); }

    void opensWithTheDefaultAddressAndEmptyLines() {
        // A harness of its own, because this test replaces the window after putting bytes into the
        // image the window is built over.
        MainWindowHarness fresh;
        // An image left from before does not count: the window opens with no payload.
        const auto bytes = zubrel::testing::MakeImage(4112);
        fresh.image.Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        // The second window is built while the first still exists, and the assignment then
        // destroys the first. The settings argument is left out here, so this window runs on its
        // default settings, not on the harness's shortened waits.
        fresh.window = std::make_unique<CZubrel32Dlg>(fresh.image, fresh.discovery, fresh.session,
                                                      fresh.chooser);
        QVERIFY(fresh.Open());

        QCOMPARE(fresh.window->windowTitle(), QStringLiteral("ZubrelWinXP32 Version:1.2"));
        QCOMPARE(fresh.Text("IDC_ADDRESS_LINE"), std::string("Now IP address = 192.168.1.111"));
        QCOMPARE(fresh.Text("IDC_STATUS"), std::string());
        QCOMPARE(fresh.Text("IDC_VERSION_LINE"), std::string());
        QCOMPARE(fresh.Progress()->minimum(), 0);
        QCOMPARE(fresh.Progress()->maximum(), 256);
        QCOMPARE(fresh.Progress()->value(), 0);
        QCOMPARE(fresh.window->TargetAddress(), std::string("192.168.1.111"));
        // The 4112 bytes put in above would count as a payload of 4096, so 0 shows that building
        // the window clears it.
        QCOMPARE(fresh.image.PayloadLength(), 0);
        QCOMPARE(QApplication::focusWidget(), fresh.Button("IDC_LOAD_BIN"));
        QVERIFY(!fresh.window->windowIcon().isNull());
        // Building and showing the window must not open a socket.
        QVERIFY(!fresh.discovery.IsOpen());
        QVERIFY(!fresh.session.IsOpen());
    }

    void isLaidOutInDialogUnitsOfItsFontAndCannotBeResized() {
        QVERIFY(h->Open());
        const QFont font = h->window->font();
        // QFontInfo describes the font actually found on this machine, whereas QFont would only
        // repeat what was asked for.
        QVERIFY(QFontInfo(font).fixedPitch());
        // Expected pixels are worked out from the window's own font, so the checks hold on
        // machines where that font has other measures.
        const DialogUnits units(font);
        // Equal minimum and maximum sizes are what stop the window from being resized.
        QCOMPARE(h->window->minimumSize(), units.ToPixels(185, 163));
        QCOMPARE(h->window->maximumSize(), units.ToPixels(185, 163));
        QCOMPARE(h->Button("IDC_LOAD_BIN")->geometry(), units.ToPixels(10, 119, 50, 14));
        QCOMPARE(h->Button("IDC_IPADDRESS")->geometry(), units.ToPixels(69, 119, 49, 14));
        QCOMPARE(h->Button("IDOK")->geometry(), units.ToPixels(126, 120, 50, 14));
        QCOMPARE(h->Button("IDC_ABOUT")->geometry(), units.ToPixels(10, 141, 108, 14));
        QCOMPARE(h->Button("IDCANCEL")->geometry(), units.ToPixels(126, 141, 50, 14));
        QCOMPARE(h->Progress()->geometry(), units.ToPixels(13, 74, 160, 12));
        QCOMPARE(h->Child("IDC_STATUS")->geometry(), units.ToPixels(13, 90, 160, 12));
        QCOMPARE(h->Child("IDC_ADDRESS_LINE")->geometry(), units.ToPixels(13, 16, 160, 12));
        QCOMPARE(h->Child("IDC_VERSION_LINE")->geometry(), units.ToPixels(13, 44, 160, 12));
        QStringList groups;
        for (const QGroupBox* group : h->window->findChildren<QGroupBox*>())
            groups << group->title();
        // Sorted so that the comparison does not depend on the order in which the boxes were
        // created.
        groups.sort();
        QCOMPARE(groups, (QStringList{"IP Address:", "Operation", "Processing...", "Version:"}));

        const Qt::WindowFlags flags = h->window->windowFlags();
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        const QRect screen = h->window->screen()->availableGeometry();
        // Allows 2 pixels in all, across and down together, because centres are rounded to whole
        // pixels: 1 off each way passes, 2 and 1 fails.
        QVERIFY((h->window->frameGeometry().center() - screen.center()).manhattanLength() <= 2);
    }

    void fieldsAreReadOnlyCentredAndTheirTextCanBeCopied() {
        QVERIFY(h->Open());
        for (const char* name : {"IDC_STATUS", "IDC_ADDRESS_LINE", "IDC_VERSION_LINE"}) {
            auto* field = h->Child<QLineEdit>(name);
            QVERIFY(field->isReadOnly());
            // The mask drops the vertical flags, which alignment() returns together with the
            // horizontal ones.
            QCOMPARE(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        }
        auto* address = h->Child<QLineEdit>("IDC_ADDRESS_LINE");
        QTest::mouseClick(address, Qt::LeftButton);
        // With the whole text selected, typing into a writable field would replace it. Text and
        // selection both surviving shows that the field is read-only yet can still be selected for
        // copying.
        QTest::keyClick(address, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(address, "typed");
        QCOMPARE(address->text(), QStringLiteral("Now IP address = 192.168.1.111"));
        QCOMPARE(address->selectedText(), QStringLiteral("Now IP address = 192.168.1.111"));
    }

    void tabWalksTheButtonsThenTheAddressAndVersionLines() {
        QVERIFY(h->Open());
        // Starts with the stop after Load BIN, which has the focus at opening, and ends on Load
        // BIN again, so the seven steps make a full round. The status line is not a stop.
        const char* order[] = {
            "IDC_IPADDRESS",    "IDOK",        "IDC_ABOUT", "IDCANCEL", "IDC_ADDRESS_LINE",
            "IDC_VERSION_LINE", "IDC_LOAD_BIN"};
        for (const char* name : order) {
            // The focus widget is looked up anew at each step, since the previous Tab has moved
            // it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
        }
    }

    // Rows that focus a button expect that same button to be pressed; rows that focus a read-only
    // line expect Program.
    void enterPressesTheFocusedButtonElseProgram_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("pressed");
        QTest::newRow("right after opening") << "IDC_LOAD_BIN"
                                             << "IDC_LOAD_BIN";
        QTest::newRow("on the address line") << "IDC_ADDRESS_LINE"
                                             << "IDOK";
        QTest::newRow("on the version line") << "IDC_VERSION_LINE"
                                             << "IDOK";
        QTest::newRow("on the status line") << "IDC_STATUS"
                                            << "IDOK";
        QTest::newRow("on IP Address") << "IDC_IPADDRESS"
                                       << "IDC_IPADDRESS";
        QTest::newRow("on Quit") << "IDCANCEL"
                                 << "IDCANCEL";
    }
    void enterPressesTheFocusedButtonElseProgram() {
        QFETCH(QString, focus);
        QFETCH(QString, pressed);
        QVERIFY(h->Open());
        // Needed by the IP Address row, whose dialog would otherwise wait for an answer. In the
        // Load BIN row the scripted chooser has no answer queued, which counts as cancelling.
        h->watch.WhenShown(QStringLiteral("IDD_INPUTIP"),
                           [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
        auto* target = h->window->findChild<QWidget*>(focus);
        // Focus is set directly because the status line cannot be reached with Tab.
        target->setFocus();
        // Attached before the key press. A count of exactly 1 also catches a key that presses the
        // button twice.
        QSignalSpy clicked(h->window->findChild<QPushButton*>(pressed), &QPushButton::clicked);

        QTest::keyClick(target, Qt::Key_Return);

        QCOMPARE(clicked.count(), 1);
        QCOMPARE(h->window->isVisible(), pressed != QLatin1String("IDCANCEL"));
        if (pressed == QLatin1String("IDOK")) {
            // Program ran, and refused: nothing was loaded.
            QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kNoValidImage));
        }
    }

    void escapeCloseBoxQuitAndCloseEntryEndTheWindow_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Esc") << "escape";
        QTest::newRow("close box or Alt+F4") << "close";
        QTest::newRow("Quit") << "quit";
        QTest::newRow("Close in the window menu") << "close command";
    }
    void escapeCloseBoxQuitAndCloseEntryEndTheWindow() {
        QFETCH(QString, how);
        QVERIFY(h->Open());
        // Counts how often the dialog ends, so that a way out which ended it twice would fail even
        // though the window is hidden.
        QSignalSpy finished(h->window.get(), &QDialog::finished);
        if (how == QLatin1String("escape")) {
            QTest::keyClick(h->window.get(), Qt::Key_Escape);
        } else if (how == QLatin1String("close")) {
            QVERIFY(h->window->close());
        } else if (how == QLatin1String("quit")) {
            h->Click("IDCANCEL");
        } else {
            // Hands the command straight to the window's handler; no menu is opened in this row.
            h->window->OnSysCommand(0xF060);
        }
        QVERIFY(!h->window->isVisible());
        QCOMPARE(finished.count(), 1);
        // The first argument of the first emission is the dialog's result code.
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    }

    void programNeverEndsTheWindow() {
        QVERIFY(h->Open());
        h->Click("IDOK");
        // QDialog::accept would hide the window, so staying visible shows that the main window
        // does not follow that default. The click before it covers the button, this call the
        // dialog's own route.
        h->window->accept();
        QVERIFY(h->window->isVisible());
    }

    void aboutBoxShowsItsTextIconAndEndsByQuitEscOrCloseBox_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Quit") << "quit button";
        QTest::newRow("Esc") << "escape";
        QTest::newRow("close box") << "close box";
    }
    void aboutBoxShowsItsTextIconAndEndsByQuitEscOrCloseBox() {
        QFETCH(QString, how);
        QVERIFY(h->Open());
        // Filled in by the handler while the box is open and compared after the click has
        // returned, when the box is gone.
        QString caption;
        QString text;
        bool hasIcon = false;
        bool ownedByMainWindow = false;
        QSignalSpy programClicks(h->Button("IDOK"), &QPushButton::clicked);
        // Inspects the box but leaves it open; the handler registered next closes it. Registered
        // in this order so that the box is read before it ends.
        h->watch.WhenShown(QStringLiteral("IDD_ABOUTBOX"), [&](QWidget* about) {
            caption = about->windowTitle();
            text = about->findChild<QLabel*>(QStringLiteral("IDC_ABOUT_TEXT"))->text();
            const QLabel* icon = about->findChild<QLabel*>(QStringLiteral("IDR_MAINFRAME"));
            hasIcon = icon != nullptr && !icon->pixmap().isNull();
            ownedByMainWindow = about->parentWidget() == h->window.get() && about->isModal();
            // A real click on Program reaches the main window's surface and is refused.
            QWidget* program = h->Button("IDOK");
            // Aimed at the native window, where a modal dialog blocks input; an event sent
            // straight to the button would bypass that. The button's centre is therefore mapped to
            // window coordinates.
            QTest::mouseClick(h->window->windowHandle(), Qt::LeftButton, {},
                              program->mapTo(h->window.get(), program->rect().center()));
        });
        CloseAboutWhenShown(how);

        h->Click("IDC_ABOUT");

        // Two handlers for the one box: the inspecting one and the closing one.
        QCOMPARE(h->watch.Answered(), 2);
        QCOMPARE(caption, QStringLiteral("About ZubrelWinXP32"));
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 3);
        // The trailing space belongs to the expected text. Of the other two lines only their
        // presence is checked.
        QCOMPARE(lines[0], QStringLiteral("Version : 1.2 "));
        QVERIFY(hasIcon);
        QVERIFY(ownedByMainWindow);
        QCOMPARE(programClicks.count(), 0);
        // No modal widget may remain, or the main window would stay blocked after the box has
        // closed.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(h->window->isVisible());
    }

    void windowMenuEntryOpensTheAboutBox() {
        QVERIFY(h->Open());
        QString entry;
        h->watch.WhenShown(QStringLiteral("IDR_SYSTEM_MENU"), [&entry](QWidget* menu) {
            const QList<QAction*> actions = menu->actions();
            // The About entry is expected last in the menu. Its text is read before the key press,
            // which ends the menu.
            entry = actions.last()->text();
            QTest::keyClick(menu, Qt::Key_A);  // the entry's mnemonic
        });
        // Registered before the right click, because the menu and the box it leads to both run
        // within that click.
        CloseAboutWhenShown(QStringLiteral("quit button"));

        // A right click on the window's background, away from every control.
        QTest::mouseClick(h->window->windowHandle(), Qt::RightButton, {}, QPoint(2, 2));

        // QAction::text keeps the ampersand that marks the mnemonic, so it is part of the expected
        // text.
        QCOMPARE(entry, QStringLiteral("關於 Zubrel32(&A)..."));
        QCOMPARE(h->watch.Answered(), 2);
        QVERIFY(h->window->isVisible());
    }

    // The rows fit a comparison that ignores the low four bits: 0x0013 and 0x001F both reduce to
    // 0x0010 and open the box, while 0x0020 and 0x0000 keep their values and do not.
    void systemCommandsOfTheAboutEntryOpenTheAboutBox_data() {
        QTest::addColumn<uint>("command");
        QTest::addColumn<bool>("opensAbout");
        QTest::newRow("0x0010") << 0x0010U << true;
        QTest::newRow("0x0013, low bits set") << 0x0013U << true;
        QTest::newRow("0x001F") << 0x001FU << true;
        QTest::newRow("0x0020") << 0x0020U << false;
        QTest::newRow("0x0000") << 0x0000U << false;
    }
    void systemCommandsOfTheAboutEntryOpenTheAboutBox() {
        QFETCH(uint, command);
        QFETCH(bool, opensAbout);
        QVERIFY(h->Open());
        // Registered for every row. Where no box opens it stays unused, and the count of 0 below
        // proves that.
        CloseAboutWhenShown(QStringLiteral("escape"));
        h->window->OnSysCommand(command);
        QCOMPARE(h->watch.Answered(), opensAbout ? 1 : 0);
        QVERIFY(h->window->isVisible());
    }

    // Covers positions on both sides of the range, on its upper bound and inside it. With a range
    // of -10 to 10, for example, -20 shows as -10.
    void progressPositionsOutsideTheRangeShowAsTheNearerBound_data() {
        QTest::addColumn<int>("lower");
        QTest::addColumn<int>("upper");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("shown");
        QTest::newRow("above") << 0 << 256 << 300 << 256;
        QTest::newRow("below") << 0 << 256 << -5 << 0;
        QTest::newRow("largest payload, full") << 0 << 131072 << 131072 << 131072;
        QTest::newRow("largest payload, last block") << 0 << 131072 << 130832 << 130832;
        QTest::newRow("largest payload, beyond") << 0 << 131072 << 200000 << 131072;
        QTest::newRow("negative range, below") << -10 << 10 << -20 << -10;
        QTest::newRow("int32 extremes") << 0 << 131072 << int(INT32_MIN) << 0;
    }
    void progressPositionsOutsideTheRangeShowAsTheNearerBound() {
        QFETCH(int, lower);
        QFETCH(int, upper);
        QFETCH(int, position);
        QFETCH(int, shown);
        h->window->SetProgressRange(lower, upper);
        // QProgressBar ignores a value outside its range and keeps the old one, so the window has
        // to limit the position before passing it on. The range is set first because it decides
        // those limits.
        h->window->SetProgressPos(position);
        QCOMPARE(h->Progress()->minimum(), lower);
        QCOMPARE(h->Progress()->maximum(), upper);
        QCOMPARE(h->Progress()->value(), shown);
    }

    void theProgressBarFillsInSeparateBlocks() {
        QVERIFY(h->Open());
        h->window->SetProgressRange(0, 100);
        h->window->SetProgressPos(50);
        // Draws the bar into an image, so the test judges the painted pixels and not the stored
        // value.
        const QImage bar = h->Progress()->grab().toImage();
        const QRgb highlight = h->Progress()->palette().color(QPalette::Highlight).rgb();
        int blocks = 0;
        int lastFilledX = -1;
        bool inBlock = false;
        for (int x = 0; x < bar.width(); ++x) {
            // Samples the middle row and counts a pixel as filled only if it has exactly the
            // palette's highlight colour.
            const bool filled = bar.pixel(x, bar.height() / 2) == highlight;
            // A block is counted where filled pixels begin after a gap: filled, filled, gap,
            // filled makes 2 blocks, with lastFilledX at 3.
            if (filled && !inBlock) ++blocks;
            if (filled) lastFilledX = x;
            inBlock = filled;
        }
        QVERIFY2(blocks >= 3, "a half-full bar shows several blocks with gaps between them");
        // Position 50 of 100 must not paint into the last quarter: in a bar 200 pixels wide the
        // last filled pixel lies below 150.
        QVERIFY(lastFilledX < bar.width() * 3 / 4);
    }

    void fieldTextsReplaceTheWholeFieldAndLongOnesStayWhole() {
        const std::string longest = zubrel::status::kMultipleDevices;
        h->window->SetFieldText(zubrel::WindowField::Status, longest);
        QCOMPARE(h->Text("IDC_STATUS"), longest);
        // The tooltip carries the long text in full, and must be empty again once a short text
        // replaces it.
        QCOMPARE(h->Child("IDC_STATUS")->toolTip().toStdString(), longest);
        h->window->SetFieldText(zubrel::WindowField::Status, "Succeed !!");
        QCOMPARE(h->Text("IDC_STATUS"), std::string("Succeed !!"));
        QVERIFY(h->Child("IDC_STATUS")->toolTip().isEmpty());
    }

    void iconIsDrawnAt32And16Pixels() {
        QCOMPARE(zubrel::AppIconPixmap(32).size(), QSize(32, 32));
        QCOMPARE(zubrel::AppIconPixmap(16).size(), QSize(16, 16));
        QVERIFY(zubrel::AppIcon().availableSizes().contains(QSize(16, 16)));
        // Checks that the small icon has some colour, which a blank or purely grey drawing would
        // not.
        QVERIFY(!zubrel::AppIconPixmap(16).toImage().allGray());
    }
};

// Supplies main(), which creates the QApplication and runs the private slots. The moc include
// below is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
