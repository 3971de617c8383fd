// The real main window on real sockets, with simulated devices on a private namespace LAN:
// the set-up that the field, soak and misbehaving-device tests share. The window takes its link
// settings here, so a test can shorten a pause or a silence limit.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

#include "CZubrel32Dlg.h"
#include "NamespaceLan.h"
#include "NetnsScope.h"
#include "SimulatedDevice.h"
#include "SystemSockets.h"
#include "gui/AddressEntry.h"
#include "gui/ScriptedChooser.h"
#include "image/ImageState.h"
#include "support/TempDir.h"

namespace zubrel::testing {

class NamespaceBench {
public:
    // Empty when the LAN can be built; else why not. Under CI not running is a failure.
    static std::string WhyUnavailable() { return e2e::NamespaceLan::WhyUnavailable(); }

    NamespaceBench(const char* prefix, int devices, DeviceLinkSettings settings)
        : NamespaceBench(prefix, e2e::LanLayout{devices}, std::move(settings)) {}
    NamespaceBench(const char* prefix, const e2e::LanLayout& layout, DeviceLinkSettings settings)
        : lan_((e2e::NamespaceLan::RemoveLeftovers(prefix), prefix), layout),
          window(image, discoverySocket, sessionSocket, chooser, std::move(settings)) {
        for (int device = 1; device <= lan_.Devices(); ++device) {
            devices_.push_back(std::make_unique<e2e::SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder.File(""), "dev" + std::to_string(device)));
        }
        sessionSocket.SetWaitHook([this] { window.ServePaintRequests(); });
        QObject::connect(window.findChild<QLineEdit*>("IDC_STATUS"), &QLineEdit::textChanged,
                         &window, [this](const QString& text) { statuses.append(text); });
        window.show();
        SetAddress(QString::fromStdString(e2e::NamespaceLan::DeviceAddress(1)));
    }
    ~NamespaceBench() {
        sessionSocket.SetWaitHook({});
        for (auto& device : devices_) device->Forget();
    }

    bool Ok() const { return lan_.Ok(); }
    const std::string& Error() const { return lan_.Error(); }
    const std::string& ToolNamespace() const { return lan_.ToolNamespace(); }
    const e2e::NamespaceLan& Lan() const { return lan_; }
    e2e::NamespaceLan& Lan() { return lan_; }

    // A further device at `address` behind LAN `lan`'s switch, not started; its number.
    int AddDevice(int lan, const std::string& address) {
        const int device = lan_.AddDevice(lan, address);
        if (device == 0) return 0;
        devices_.push_back(std::make_unique<e2e::SimulatedDevice>(
            ZUBREL32_DEVICESIM, folder.File(""), "dev" + std::to_string(device)));
        return device;
    }

    bool StartDevice(int device, const std::vector<std::string>& options) {
        return devices_.at(device - 1)->Start(lan_.DeviceNamespace(device), options);
    }
    e2e::SimulatedDevice& Device(int device) { return *devices_.at(device - 1); }
    // Every device's log, for a failure message.
    QString Logs() const {
        QString text;
        for (const auto& device : devices_) text += QString::fromStdString(device->Log());
        return text;
    }

    void Load(const std::vector<std::uint8_t>& bytes) {
        chooser.Answer({folder.Write("image.BIN", bytes)});
        Click("IDC_LOAD_BIN");
    }
    void SetAddress(const QString& address) { EnterTargetAddress(window, address); }
    // Presses a button from inside the tool host, so every socket it opens lives there.
    void ClickInToolHost(const char* name) {
        e2e::NetnsScope tool(lan_.ToolNamespace());
        QVERIFY(tool.Entered());
        Click(name);
    }
    void Click(const char* name) {
        statuses.clear();
        QTest::mouseClick(window.findChild<QPushButton*>(name), Qt::LeftButton);
    }
    QString Status() const { return window.findChild<QLineEdit*>("IDC_STATUS")->text(); }
    QProgressBar* Bar() const { return window.findChild<QProgressBar*>("IDC_PROGRESS1"); }

private:
    e2e::NamespaceLan lan_;

public:
    TempDir folder;
    image::ImageState image;
    SystemDatagramSocket discoverySocket;
    SystemStreamSocket sessionSocket;
    ScriptedChooser chooser;
    CZubrel32Dlg window;
    QStringList statuses;  // every text the status line showed since the last click, in order

private:
    std::vector<std::unique_ptr<e2e::SimulatedDevice>> devices_;
};

}  // namespace zubrel::testing

// Skips with a one-line reason where namespaces cannot be built; under CI that is a failure.
#define ZUBREL32_REQUIRE_NAMESPACES()                                                          \
    do {                                                                                       \
        const std::string why = zubrel::testing::NamespaceBench::WhyUnavailable();             \
        if (!why.empty()) {                                                                    \
            if (qEnvironmentVariableIsSet("CI")) QFAIL(("must run under CI: " + why).c_str()); \
            QSKIP(("namespace tests skipped: " + why).c_str());                                \
        }                                                                                      \
    } while (false)
