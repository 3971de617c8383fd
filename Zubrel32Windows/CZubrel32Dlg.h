// The main window on Windows (template 102): address, version, progress and status, and the five
// command buttons. It draws and pumps; what its commands do is mainwindow/'s.
#pragma once

#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on

#include <cstdint>
#include <functional>
#include <string>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"
#include "mainwindow/MainWindowCommands.h"

class FileChooser;

class CZubrel32Dlg final : public zubrel::MainWindowOps {
public:
    CZubrel32Dlg(zubrel::image::ImageState& image, zubrel::DatagramSocket& discoverySocket,
                 zubrel::StreamSocket& sessionSocket, FileChooser& chooser,
                 zubrel::DeviceLinkSettings settings = {});
    ~CZubrel32Dlg() override;
    CZubrel32Dlg(const CZubrel32Dlg&) = delete;
    CZubrel32Dlg& operator=(const CZubrel32Dlg&) = delete;

    // Creates the window from template 102 and runs it modally until Quit, Esc, the close box,
    // Close in the system menu or Alt+F4 end it: then IDCANCEL. -1 when it could not be made.
    INT_PTR DoModal();

    // Runs once, inside the window's modal loop, as soon as the window has been shown.
    void OnShown(std::function<void(HWND)> callback) { onShown_ = std::move(callback); }

    HWND Window() const { return window_; }
    const std::string& TargetAddress() const { return commands_.TargetAddress(); }

    // Repaints what waits to be painted and takes nothing else: what the window does while the
    // session socket waits.
    void ServePaintRequests();

    // What the device link and the commands report through.
    void SetFieldText(zubrel::WindowField field, const std::string& text) override;
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override;
    void SetProgressPos(std::int32_t position) override;
    void PumpPendingMessages() override;

private:
    class CommandScope;

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    bool OnCommand(int id);
    bool OnSysCommand(WPARAM command);
    bool OnPaint();
    void OnLoadBin();
    void OnIpAddress();
    void OnOK();  // Program
    void OnAbout();
    void OnCancel();
    void AddStatusTip();
    TTTOOLINFOW StatusTool() const;

    zubrel::MainWindowCommands commands_;
    FileChooser& chooser_;
    std::function<void(HWND)> onShown_;

    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HWND statusTip_ = nullptr;  // the status line's tooltip: its whole text
    std::int32_t lower_ = 0;
    std::int32_t upper_ = 256;

    int runningCommands_ = 0;  // handlers on the stack that may pump messages
    bool quitPending_ = false;
};
