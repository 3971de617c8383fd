// The real main window over scripted sockets, a scripted file chooser and a scratch folder:
// what every GUI test of the main window starts from.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "CZubrel32Dlg.h"
#include "ScriptedChooser.h"
#include "WindowWatch.h"
#include "devicelink/DeviceLinkSettings.h"
#include "image/ImageState.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel::testing {

// No real endpoint is ever reached: the sockets are scripted. The waits are cut to nothing.
inline DeviceLinkSettings ImmediateSettings() {
    DeviceLinkSettings settings;
    settings.broadcastAddress = "127.255.255.255";
    settings.discoverySilence = std::chrono::milliseconds(0);
    settings.loginPause = std::chrono::milliseconds(0);
    return settings;
}

class MainWindowHarness {
public:
    MainWindowHarness()
        : window(std::make_unique<CZubrel32Dlg>(image, discovery, session, chooser,
                                                ImmediateSettings())) {}
    ~MainWindowHarness() {
        window.reset();
        QApplication::processEvents();
    }

    // Shows the window as start-up does and waits until it has the focus.
    bool Open() {
        window->show();
        return QTest::qWaitForWindowActive(window.get());
    }

    template <typename Widget = QWidget>
    Widget* Child(const char* name) const {
        return window->findChild<Widget*>(QLatin1String(name));
    }
    QPushButton* Button(const char* name) const { return Child<QPushButton>(name); }
    QProgressBar* Progress() const { return Child<QProgressBar>("IDC_PROGRESS1"); }
    std::string Text(const char* name) const {
        return Child<QLineEdit>(name)->text().toStdString();
    }
    void Click(const char* name) const { QTest::mouseClick(Button(name), Qt::LeftButton); }

    // Writes an image file and lets the next Load BIN pick it.
    std::string ChooseImage(const std::string& name, std::size_t count, bool signed_ = true) {
        const std::string path = folder.Write(name, MakeImage(count, 3, signed_));
        chooser.Answer({path});
        return path;
    }
    // Loads a signed image of `count` bytes through the Load BIN button.
    void LoadImage(std::size_t count) {
        ChooseImage("image.bin", count);
        Click("IDC_LOAD_BIN");
    }

    // One device answers the probe, takes the login and accepts every block of a payload of
    // `blocks` blocks.
    void ScriptOneDevice(int blocks) {
        discovery.QueueReply({0x00, 0x01, 0x30, 0x39});
        session.QueueText("OK");
        for (int i = 0; i < blocks; ++i) session.QueueBytes({0x20, 0x00});
        session.QueueText("END");
    }
    // Number of 256-byte blocks sent so far.
    int BlocksSent() const {
        int blocks = 0;
        for (int size : session.SendSizes()) blocks += size == 256 ? 1 : 0;
        return blocks;
    }

    image::ImageState image;
    ScriptedDatagramSocket discovery;
    ScriptedStreamSocket session;
    ScriptedChooser chooser;
    TempDir folder;
    WindowWatch watch;
    std::unique_ptr<CZubrel32Dlg> window;
};

}  // namespace zubrel::testing
