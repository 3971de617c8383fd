// The main window. Its handlers read the window, call image/ and devicelink/, and write the
// results back; long commands keep the window alive through PumpPendingMessages.
#include "CZubrel32Dlg.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "CAboutDlg.h"
#include "CInputIP.h"
#include "DialogUnits.h"
#include "Resource.h"
#include "SegmentedProgressStyle.h"
#include "mainwindow/ControlNumbers.h"
#include "qtcommon/AppIcon.h"
#include "qtcommon/FileChooser.h"

namespace {

// Builds the main window and turns its buttons, menu entries and close requests into calls on
// commands_, which reports back through the text, progress and pump methods here. A handler that
// may pump messages first opens a CommandScope, and the count kept there decides whether done()
// closes the window at once or leaves that to the last scope. PumpPendingMessages runs the event
// loop from inside a command, so handlers can nest; pumping_ tracks that depth and keeps
// eventFilter active meanwhile. The controls must exist before commands_ reports anything, as the
// reports write straight to the widgets.
constexpr unsigned kSystemCommandMask = 0xFFF0;
constexpr unsigned kCloseCommand = 0xF060;  // the window menu's Close

// The focus policy decides how a field is reached: StrongFocus puts it in the Tab chain, while
// ClickFocus leaves it to the mouse, so its text can still be selected and copied.
QLineEdit* MakeField(QWidget* parent, const char* name, Qt::FocusPolicy focus) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setReadOnly(true);
    field->setAlignment(Qt::AlignCenter);
    field->setFocusPolicy(focus);
    field->setAutoFillBackground(true);  // opaque: a new text repaints the field alone
    return field;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text) {
    auto* button = new QPushButton(QLatin1String(text), parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(true);  // Enter presses the button that has the focus
    return button;
}

void MakeGroup(QWidget* parent, const char* title, const QRect& geometry) {
    auto* group = new QGroupBox(QLatin1String(title), parent);
    group->setGeometry(geometry);
    group->lower();  // a frame only: the fields inside must keep taking clicks
}

}  // namespace

// Counts a handler that may pump messages, so a Quit taken meanwhile waits for it.
class CZubrel32Dlg::CommandScope {
public:
    explicit CommandScope(CZubrel32Dlg& window) : window_(window) { ++window_.runningCommands_; }
    // The outermost scope alone carries out a postponed quit. With Program running and About
    // opened from its message pump the count is 2; closing About brings it to 1 and nothing
    // happens, and the return of Program brings it to 0 and closes the window. Closing earlier
    // would end the window under a command still on the stack.
    ~CommandScope() {
        if (--window_.runningCommands_ == 0 && window_.quitPending_) {
            window_.quitPending_ = false;
            window_.QDialog::done(QDialog::Rejected);
        }
    }
    // A copy would lower the count a second time for one increment, and the window could then
    // close while a command is running.
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

private:
    CZubrel32Dlg& window_;
};

// commands_ receives this window while the widget pointers are not yet set, so it may keep the
// reference but must not report during its own construction.
CZubrel32Dlg::CZubrel32Dlg(zubrel::image::ImageState& image,
                           zubrel::DatagramSocket& discoverySocket,
                           zubrel::StreamSocket& sessionSocket, FileChooser& chooser,
                           zubrel::DeviceLinkSettings settings, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      commands_(*this, image, discoverySocket, sessionSocket, std::move(settings)),
      chooser_(chooser) {
    // This order matters: OnInitDialog lets commands_ fill the fields and then focuses loadBin_,
    // and both need the widgets made here.
    CreateControls();
    OnInitDialog();
}

CZubrel32Dlg::~CZubrel32Dlg() = default;

void CZubrel32Dlg::CreateControls() {
    using namespace zubrel::resource;
    setObjectName(QStringLiteral("IDD_ZUBREL32_DIALOG"));
    setWindowTitle(QString::fromUtf8(kMainCaption));
    setFont(DialogUnits::DialogFont());
    const DialogUnits units(font());

    // Template order.
    MakeGroup(this, "Processing...", units.ToPixels(4, 64, 177, 41));

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("IDC_PROGRESS1"));
    progress_->setOrientation(Qt::Horizontal);
    progress_->setTextVisible(false);
    progress_->setAutoFillBackground(true);
    auto* segmented = new SegmentedProgressStyle;
    // QWidget::setStyle does not take ownership, so the bar is made the parent and deletes the
    // style with itself.
    segmented->setParent(progress_);
    progress_->setStyle(segmented);
    progress_->setGeometry(units.ToPixels(13, 74, 160, 12));

    status_ = MakeField(this, "IDC_STATUS", Qt::ClickFocus);
    status_->setGeometry(units.ToPixels(13, 90, 160, 12));

    MakeGroup(this, "Operation", units.ToPixels(4, 106, 177, 54));

    loadBin_ = MakeButton(this, "IDC_LOAD_BIN", "Load BIN");
    loadBin_->setGeometry(units.ToPixels(10, 119, 50, 14));
    auto* ipAddress = MakeButton(this, "IDC_IPADDRESS", "IP Address");
    ipAddress->setGeometry(units.ToPixels(69, 119, 49, 14));
    auto* program = MakeButton(this, "IDOK", "Program");
    program->setGeometry(units.ToPixels(126, 120, 50, 14));
    program->setDefault(true);  // Enter on anything but a button presses Program
    auto* about = MakeButton(this, "IDC_ABOUT", "About...");
    about->setGeometry(units.ToPixels(10, 141, 108, 14));
    auto* quit = MakeButton(this, "IDCANCEL", "Quit");
    quit->setGeometry(units.ToPixels(126, 141, 50, 14));

    addressLine_ = MakeField(this, "IDC_ADDRESS_LINE", Qt::StrongFocus);
    addressLine_->setGeometry(units.ToPixels(13, 16, 160, 12));
    versionLine_ = MakeField(this, "IDC_VERSION_LINE", Qt::StrongFocus);
    versionLine_->setGeometry(units.ToPixels(13, 44, 160, 12));

    MakeGroup(this, "IP Address:", units.ToPixels(4, 4, 177, 28));
    MakeGroup(this, "Version:", units.ToPixels(4, 33, 177, 28));

    // The chain starts at Load BIN, which also gets the first focus, and ends with the two
    // read-only lines. The status field is left out because it takes focus by click.
    setTabOrder(loadBin_, ipAddress);
    setTabOrder(ipAddress, program);
    setTabOrder(program, about);
    setTabOrder(about, quit);
    setTabOrder(quit, addressLine_);
    setTabOrder(addressLine_, versionLine_);

    connect(loadBin_, &QPushButton::clicked, this, &CZubrel32Dlg::OnLoadBin);
    connect(ipAddress, &QPushButton::clicked, this, &CZubrel32Dlg::OnIpAddress);
    connect(program, &QPushButton::clicked, this, &CZubrel32Dlg::OnOK);
    connect(about, &QPushButton::clicked, this, &CZubrel32Dlg::OnAbout);
    // QDialog::reject calls the virtual done(), so Quit goes through the same postponement as Esc
    // and the close box.
    connect(quit, &QPushButton::clicked, this, &CZubrel32Dlg::reject);

    setFixedSize(units.ToPixels(185, 163));
}

void CZubrel32Dlg::OnInitDialog() {
    setWindowIcon(zubrel::AppIcon());
    commands_.OnInitDialog();
    loadBin_->setFocus();
}

// Maps a field to its widget through its control number. A number other than the address or
// version line falls to the status field, so a new field needs its own case here.
QLineEdit* CZubrel32Dlg::Field(zubrel::WindowField field) const {
    switch (zubrel::FieldControl(field)) {
        case IDC_ADDRESS_LINE:
            return addressLine_;
        case IDC_VERSION_LINE:
            return versionLine_;
        default:
            return status_;
    }
}

void CZubrel32Dlg::SetFieldText(zubrel::WindowField field, const std::string& text) {
    QLineEdit* edit = Field(field);
    const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    edit->setText(shown);
    // Show the start of a long text; the tooltip then carries all of it.
    edit->setCursorPosition(0);
    const bool fits =
        edit->fontMetrics().horizontalAdvance(shown) < edit->contentsRect().width() - 4;
    edit->setToolTip(fits ? QString() : shown);
}

void CZubrel32Dlg::SetProgressRange(std::int32_t lower, std::int32_t upper) {
    progress_->setRange(lower, upper);
    // setRange resets the bar when its value falls outside the new range, so the position is
    // applied again, clamped. A position of 80 under a new range of 0 to 50 becomes 50, and stays
    // 50 if the range is widened later, because the clamped value is what is stored.
    SetProgressPos(progressPos_);
}

void CZubrel32Dlg::SetProgressPos(std::int32_t position) {
    // QProgressBar ignores a value outside its range; the bar shows the nearer bound instead.
    progressPos_ = std::clamp(position, progress_->minimum(), progress_->maximum());
    progress_->setValue(progressPos_);
}

void CZubrel32Dlg::PumpPendingMessages() {
    // Only the widgets that changed repaint; the dialog itself is not redrawn. Passes go on
    // while they find work, so what a handler posts is handled too; the bound keeps a timer
    // that is always due from holding the command up for good.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr) return;
    // A handler run from this pump can start another command that pumps too. The outermost call
    // installs the filter and the outermost call removes it, so an inner return does not switch it
    // off early.
    if (pumping_++ == 0) qApp->installEventFilter(this);
    constexpr int kMostPasses = 64;
    for (int pass = 0; pass < kMostPasses && dispatcher->processEvents(QEventLoop::AllEvents);
         ++pass) {
    }
    if (--pumping_ == 0) qApp->removeEventFilter(this);
}

// Sits on the application object, so it sees the events of other windows too. Returning true
// swallows the event, and that happens just for the listed keys aimed at this window.
bool CZubrel32Dlg::eventFilter(QObject* watched, QEvent* event) {
    if (pumping_ == 0 ||
        (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease &&
         event->type() != QEvent::ShortcutOverride)) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    // Boxes opened over the main window, such as About, are windows of their own, so window()
    // differs and their Esc, Enter and Tab keep working during a pump.
    if (widget == nullptr || widget->window() != this) return false;
    switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return true;
        default:
            return false;
    }
}

void CZubrel32Dlg::ServePaintRequests() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// The result is ignored because the window has a single outcome, Rejected. During a command the
// request is just noted; asking again changes nothing, and the last CommandScope then closes the
// window.
void CZubrel32Dlg::done(int /*result*/) {
    if (runningCommands_ > 0) {
        quitPending_ = true;
        return;
    }
    QDialog::done(QDialog::Rejected);
}

void CZubrel32Dlg::OnLoadBin() {
    // Declared first so that it is destroyed last, after the command has returned. The file dialog
    // runs an event loop of its own inside this call.
    CommandScope scope(*this);
    commands_.OnLoadBin([this] { return chooser_.ChooseImageFiles(this); });
}

void CZubrel32Dlg::OnIpAddress() {
    CommandScope scope(*this);
    commands_.OnIpAddress([this](std::string& targetAddress) {
        // The dialog edits the string in place through the reference, so the result of exec() is
        // not needed here.
        CInputIP dialog(targetAddress, this);
        dialog.exec();
    });
}

void CZubrel32Dlg::OnOK() {
    CommandScope scope(*this);
    commands_.OnOK();
}

void CZubrel32Dlg::OnAbout() {
    // Counted like the others because exec() runs a nested event loop while the box lives on this
    // stack frame; a done() call arriving meanwhile must wait until the box is gone.
    CommandScope scope(*this);
    CAboutDlg about(this);
    about.exec();
}

void CZubrel32Dlg::OnSysCommand(unsigned command) {
    // Clears the low four bits before comparing, so 0xF063 still matches Close at 0xF060. A
    // command tested here must therefore have those bits zero itself.
    const unsigned masked = command & kSystemCommandMask;
    if (masked == IDM_ABOUTBOX) {
        OnAbout();
    } else if (masked == kCloseCommand) {
        reject();
    }
}

void CZubrel32Dlg::contextMenuEvent(QContextMenuEvent* event) {
    // Linux leaves the window menu to the window manager; its About entry lives here instead.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("IDR_SYSTEM_MENU"));
    QAction* close = menu.addAction(QStringLiteral("&Close\tAlt+F4"));
    close->setData(kCloseCommand);
    menu.addSeparator();
    QAction* about = menu.addAction(QString::fromUtf8(zubrel::resource::kAboutBoxMenuText));
    about->setObjectName(QStringLiteral("IDM_ABOUTBOX"));
    about->setData(IDM_ABOUTBOX);
    // exec() gives null when the menu is dismissed without a choice. Otherwise the number stored
    // in the entry takes the same route as a system command.
    if (QAction* chosen = menu.exec(event->globalPos())) OnSysCommand(chosen->data().toUInt());
}
