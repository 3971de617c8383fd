// Load BIN pressed in the main window, with the chooser answered by the test: which file is
// loaded, and what the status line, the version line and the progress range show after it.
// The last test opens the real chooser to check its filter.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "MainWindowHarness.h"
#include "qtcommon/QtFileChooser.h"

using zubrel::testing::MainWindowHarness;

namespace {

// Presses Load BIN over image files written to a scratch folder, then compares the window's texts
// and progress range with the payload length and signature flag held in the harness's image. A
// test queues the chooser's answer first, clicks, and then reads the results, because the load is
// over when the click returns. Window and image are checked separately, since a rejected file can
// change the image and leave the range and version line as they were. The last test runs
// QtFileChooser itself instead of the scripted chooser.
const std::string kVersionText = "SNMP Version : 2008-02-20";

}  // namespace

class LoadBinTest : public QObject {
    Q_OBJECT

private:
    // Set between init and cleanup, so no loaded image, range or queued answer passes from one
    // test or data row to the next.
    std::unique_ptr<MainWindowHarness> h;

    // A failing QCOMPARE returns from this helper only, not from the test that called it, so
    // callers make it their last step.
    void CheckPassingLoadOf4112Bytes() {
        QCOMPARE(h->Text("IDC_STATUS"), kVersionText);
        QCOMPARE(h->Text("IDC_VERSION_LINE"), kVersionText);
        QCOMPARE(h->Progress()->minimum(), 0);
        QCOMPARE(h->Progress()->maximum(), 4096);
        QCOMPARE(h->Progress()->value(), 0);
        QCOMPARE(h->image.PayloadLength(), 4096);
        QVERIFY(h->image.SignatureValid());
    }

private slots:
    void init() {
        h = std::make_unique<MainWindowHarness>();
        QVERIFY(h->Open());
    }
    void cleanup() { h.reset(); }

    // The expected payloads fit a count less 16 bytes, rounded up to whole 256-byte blocks: 17
    // leaves 1 and gives 256, 4112 gives 4096. 140000 stops at 131072.
    void aSignedImageSetsTheRangeAndTheVersionLines_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("payload");
        QTest::newRow("17 bytes") << 17 << 256;
        QTest::newRow("4112 bytes") << 4112 << 4096;
        QTest::newRow("130832 bytes") << 130832 << 130816;
        QTest::newRow("largest") << 131072 << 131072;
        QTest::newRow("longer than the buffer") << 140000 << 131072;
    }
    void aSignedImageSetsTheRangeAndTheVersionLines() {
        QFETCH(int, count);
        QFETCH(int, payload);
        h->ChooseImage("image.BIN", static_cast<std::size_t>(count));
        // Moves the bar off 0 first, within the opening range of 256, so that the 0 expected below
        // proves the load resets it.
        h->window->SetProgressPos(100);
        h->Click("IDC_LOAD_BIN");
        QCOMPARE(h->chooser.Calls(), 1);
        QCOMPARE(h->chooser.LastOwner(), h->window.get());
        QCOMPARE(h->Text("IDC_STATUS"), kVersionText);
        QCOMPARE(h->Text("IDC_VERSION_LINE"), kVersionText);
        QCOMPARE(h->Progress()->maximum(), payload);
        QCOMPARE(h->Progress()->value(), 0);
        QCOMPARE(h->image.PayloadLength(), payload);
    }

    void anUnsignedImageIsAFormatErrorThatLeavesRangeAndVersionLine() {
        h->ChooseImage("plain.bin", 4112, false);
        h->Click("IDC_LOAD_BIN");
        QCOMPARE(h->Text("IDC_STATUS"), std::string("File Format Error!!"));
        QCOMPARE(h->Text("IDC_VERSION_LINE"), std::string());
        QCOMPARE(h->Progress()->maximum(), 256);
        // The image does take in the unsigned bytes; it is the signature flag that tells them from
        // a passing load.
        QCOMPARE(h->image.PayloadLength(), 4096);
        QVERIFY(!h->image.SignatureValid());
    }

    void aFailingLoadAfterAPassingOneKeepsRangeAndVersionLine() {
        h->LoadImage(4112);
        h->ChooseImage("short.bin", 5);  // "MURDA": too short for the signature
        h->Click("IDC_LOAD_BIN");
        QCOMPARE(h->Text("IDC_STATUS"), std::string("File Format Error!!"));
        QCOMPARE(h->Text("IDC_VERSION_LINE"), kVersionText);
        QCOMPARE(h->Progress()->maximum(), 4096);
        QCOMPARE(h->image.PayloadLength(), 0);
        QVERIFY(!h->image.SignatureValid());
    }

    void aFileGoneSinceItWasChosenIsAnOpenErrorAndChangesNothingElse() {
        h->LoadImage(4112);
        const std::string path = h->ChooseImage("gone.bin", 273);
        // Removed after its path was queued, so the chooser still returns it and the open fails.
        // The image keeps the 4096 bytes of the first load.
        std::filesystem::remove(path);
        h->Click("IDC_LOAD_BIN");
        QCOMPARE(h->Text("IDC_STATUS"), std::string("File open error!!"));
        QCOMPARE(h->Text("IDC_VERSION_LINE"), kVersionText);
        QCOMPARE(h->Progress()->maximum(), 4096);
        QCOMPARE(h->image.PayloadLength(), 4096);
        QVERIFY(h->image.SignatureValid());
    }

    void aCancelledChooserChangesNothing() {
        h->LoadImage(4112);
        h->Click("IDC_LOAD_BIN");  // no answer queued: the operator cancels
        QCOMPARE(h->chooser.Calls(), 2);
        CheckPassingLoadOf4112Bytes();
    }

    // The sizes tell the files apart: 273 bytes would give a payload of 512, while 4112 give 4096.
    void ofTwoChosenFilesTheLastIsLoaded() {
        const std::string first = h->folder.Write("first.bin", zubrel::testing::MakeImage(273));
        const std::string last = h->folder.Write("last.bin", zubrel::testing::MakeImage(4112));
        h->chooser.Answer({first, last});
        h->Click("IDC_LOAD_BIN");
        CheckPassingLoadOf4112Bytes();
    }

    void enterRightAfterOpeningPressesLoadBin() {
        h->ChooseImage("image.bin", 4112);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        CheckPassingLoadOf4112Bytes();
    }

    void theRealChooserOffersBinFilesOfAnyCaseAndReturnsTheChosenPaths() {
        h->folder.Write("upper.BIN", {1});
        h->folder.Write("lower.bin", {2});
        h->folder.Write("notes.txt", {3});
        const QString folder = QString::fromStdString(h->folder.File(""));
        QStringList listed;
        QStringList filters;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        // Registered before the chooser opens, since ChooseImageFiles returns only once the dialog
        // has been answered.
        h->watch.WhenShown(QStringLiteral("IDD_FILE_CHOOSER"), [&](QWidget* shown) {
            auto* dialog = qobject_cast<QFileDialog*>(shown);
            if (dialog == nullptr) return;
            filters = dialog->nameFilters();
            mode = dialog->fileMode();
            dialog->setDirectory(folder);
            auto* model = dialog->findChild<QFileSystemModel*>();
            // QFileSystemModel reads a folder in the background, so its rows are polled for up to
            // 5 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(model->rowCount(model->index(folder)) >= 2, 5000);
            const QModelIndex root = model->index(folder);
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex entry = model->index(row, 0, root);
                // A name filter can leave files that do not match listed but disabled, so only
                // enabled entries count as offered.
                if (model->flags(entry) & Qt::ItemIsEnabled) listed << entry.data().toString();
            }
            listed.sort();
            // Typed as the operator would pick two files, in this order.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // Typed against alphabetical order, so lower.bin at the back shows that the typed
            // order is kept.
            QTest::keyClicks(name, QStringLiteral("\"upper.BIN\" \"lower.bin\""));
            QTest::mouseClick(
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open),
                Qt::LeftButton);
        });
        QtFileChooser chooser;
        const std::vector<std::string> paths = chooser.ChooseImageFiles(h->window.get());
        QCOMPARE(filters, QStringList{QStringLiteral("BIN(*.BIN)")});
        QCOMPARE(mode, QFileDialog::ExistingFiles);
        QCOMPARE(listed, (QStringList{"lower.bin", "upper.BIN"}));
        QCOMPARE(paths.size(), std::size_t{2});
        QCOMPARE(paths.back(), h->folder.File("lower.bin"));
    }
};

QTEST_MAIN(LoadBinTest)
#include "LoadBinTest.moc"
