// The main window (template 102): address, version, progress and status, and the five command
// buttons. It is also the window the device link reports to.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"
#include "mainwindow/MainWindowCommands.h"

class FileChooser;
class QLineEdit;
class QProgressBar;
class QPushButton;

class CZubrel32Dlg final : public QDialog, public zubrel::MainWindowOps {
    Q_OBJECT

public:
    CZubrel32Dlg(zubrel::image::ImageState& image, zubrel::DatagramSocket& discoverySocket,
                 zubrel::StreamSocket& sessionSocket, FileChooser& chooser,
                 zubrel::DeviceLinkSettings settings = {}, QWidget* parent = nullptr);
    ~CZubrel32Dlg() override;

    const std::string& TargetAddress() const { return commands_.TargetAddress(); }

    // Lets the window repaint while the session socket waits; clicks and keys stay queued.
    void ServePaintRequests();

    // What the device link and Load BIN report through.
    void SetFieldText(zubrel::WindowField field, const std::string& text) override;
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override;
    void SetProgressPos(std::int32_t position) override;
    void PumpPendingMessages() override;

public slots:
    void OnLoadBin();
    void OnIpAddress();
    void OnOK();  // Program
    void OnAbout();
    void OnSysCommand(unsigned command);

    // Quit, Esc, the close box and Alt+F4 all end here. While a command runs the window stays
    // up and closes when the command has returned.
    void done(int result) override;
    // Nothing ends the window with OK: Program never closes it.
    void accept() override {}

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // While a command pumps messages, keys reach their widgets directly: Esc, Enter and Tab do
    // not act on the window as its keyboard interface would.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class CommandScope;

    void CreateControls();
    void OnInitDialog();
    QLineEdit* Field(zubrel::WindowField field) const;

    zubrel::MainWindowCommands commands_;
    FileChooser& chooser_;

    QProgressBar* progress_ = nullptr;
    QLineEdit* status_ = nullptr;
    QLineEdit* addressLine_ = nullptr;
    QLineEdit* versionLine_ = nullptr;
    QPushButton* loadBin_ = nullptr;
    std::int32_t progressPos_ = 0;

    int runningCommands_ = 0;  // handlers on the stack that may pump messages
    int pumping_ = 0;          // PumpPendingMessages calls on the stack
    bool quitPending_ = false;
};
