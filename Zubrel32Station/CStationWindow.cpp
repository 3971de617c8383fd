// The station window's widgets; every decision is StationConsole's.
#include "CStationWindow.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "PortTile.h"
#include "TileArea.h"
#include "qtcommon/AppIcon.h"
#include "qtcommon/FileChooser.h"

namespace {

namespace sw = zubrel::stationwindow;

constexpr int kRedrawMs = 100;
// While choosing, how often the host's ports are looked at again: an adapter plugged back in.
constexpr int kPortsLookMs = 2000;
// The window's title bar and frame, until the window manager has told their size.
constexpr QSize kFrameAllowance(8, 40);

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A point size of 0 keeps the inherited size, so bold can be set on its own.
QLabel* MakeLabel(QWidget* parent, const char* name, int pointSize = 0, bool bold = false) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (pointSize > 0 || bold) {
        QFont font = label->font();
        if (pointSize > 0) font.setPointSize(pointSize);
        font.setBold(bold);
        label->setFont(font);
    }
    return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int pointSize) {
    auto* button = new QPushButton(QLatin1String(text), parent);
    button->setObjectName(QLatin1String(name));
    QFont font = button->font();
    font.setPointSize(pointSize);
    font.setBold(true);
    button->setFont(font);
    button->setMinimumHeight(pointSize * 5 / 2);
    return button;
}

}  // namespace

CStationWindow::CStationWindow(sw::StationConsole& console, FileChooser& chooser, QWidget* parent)
    : QWidget(parent), console_(console), chooser_(chooser) {
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(QStringLiteral("Zubrel32 Station"));
    // The installed station icon; the main window's drawing where none is installed.
    setWindowIcon(QIcon::fromTheme(QStringLiteral("zubrel32-station"), zubrel::AppIcon()));
    pages_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);
    CreateChoosing();
    CreateStation();
    timer_ = new QTimer(this);
    timer_->setInterval(kRedrawMs);
    connect(timer_, &QTimer::timeout, this, &CStationWindow::OnTick);
    FitToScreen(QSize(1000, 700));
}

QSize CStationWindow::Room() const {
    const QSize frame = (frameGeometry().size() - size()).expandedTo(kFrameAllowance);
    return screen()->availableSize() - frame;
}

void CStationWindow::FitToScreen(QSize wanted) {
    const QSize room = Room();
    resize(wanted.boundedTo(room));
    // A window that would reach past the screen's edge moves onto it.
    const QRect available = screen()->availableGeometry();
    const QRect frame = frameGeometry();
    if (isVisible() && !available.contains(frame)) {
        move(std::clamp(frame.x(), available.left(), available.right() - frame.width()),
             std::clamp(frame.y(), available.top(), available.bottom() - frame.height()));
    }
}

void CStationWindow::CreateChoosing() {
    auto* page = new QWidget(pages_);
    page->setObjectName(QStringLiteral("choosing"));
    auto* layout = new QVBoxLayout(page);

    auto* image = new QGroupBox(QStringLiteral("Image"), page);
    auto* imageLayout = new QVBoxLayout(image);
    auto* choose = MakeButton(image, "chooseImage", "Choose image...", 12);
    imageName_ = MakeLabel(image, "imageName", 16, true);
    imageSha_ = MakeLabel(image, "imageSha256");
    imageSha_->setFont(QFont(QStringLiteral("monospace")));
    imageVersion_ = MakeLabel(image, "imageVersion", 12);
    imageLayout->addWidget(choose);
    imageLayout->addWidget(imageName_);
    imageLayout->addWidget(imageSha_);
    imageLayout->addWidget(imageVersion_);

    auto* portsBox = new QGroupBox(QStringLiteral("Ports to watch, one unit behind each"), page);
    auto* portsLayout = new QVBoxLayout(portsBox);
    ports_ = new QListWidget(portsBox);
    ports_->setObjectName(QStringLiteral("ports"));
    QFont portFont = ports_->font();
    portFont.setPointSize(14);
    ports_->setFont(portFont);
    portsLayout->addWidget(ports_);

    problem_ = MakeLabel(page, "problem", 12, true);
    problem_->setWordWrap(true);
    start_ = MakeButton(page, "start", "Start", 20);
    auto* quit = MakeButton(page, "quit", "Quit", 12);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start_, 3);
    buttons->addWidget(quit, 1);

    layout->addWidget(image);
    layout->addWidget(portsBox, 1);
    layout->addWidget(problem_);
    layout->addLayout(buttons);
    pages_->addWidget(page);

    connect(choose, &QPushButton::clicked, this, &CStationWindow::OnChooseImage);
    connect(start_, &QPushButton::clicked, this, &CStationWindow::OnStart);
    connect(quit, &QPushButton::clicked, this, &QWidget::close);
    connect(ports_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        console_.SetTicked(item->data(Qt::UserRole).toString().toStdString(),
                           item->checkState() == Qt::Checked);
        ShowStartState();
    });
    portsTimer_ = new QTimer(this);
    portsTimer_->setInterval(kPortsLookMs);
    connect(portsTimer_, &QTimer::timeout, this, [this] {
        if (!console_.RefreshPorts()) return;
        ShowPorts();
        ShowStartState();
    });
}

void CStationWindow::CreateStation() {
    auto* page = new QWidget(pages_);
    page->setObjectName(QStringLiteral("station"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);

    // Everything but the tiles takes as few lines as it can: the tiles need the height.
    auto* tally = new QHBoxLayout;
    passed_ = MakeLabel(page, "tallyPassed", 20, true);
    failed_ = MakeLabel(page, "tallyFailed", 20, true);
    perHour_ = MakeLabel(page, "tallyPerHour", 14);
    running_ = MakeLabel(page, "tallyRunning", 14);
    for (QLabel* label : {passed_, failed_, perHour_, running_}) tally->addWidget(label, 1);
    stop_ = MakeButton(page, "stop", "Stop", 14);
    auto* quit = MakeButton(page, "quitStation", "Quit", 11);
    tally->addWidget(stop_);
    tally->addWidget(quit);

    stopping_ = MakeLabel(page, "stopping", 12, true);
    stopping_->setWordWrap(true);
    stopping_->hide();
    flashing_ = MakeLabel(page, "flashing", 9);
    record_ = MakeLabel(page, "record", 9);
    about_ = new QHBoxLayout;
    for (QLabel* label : {flashing_, record_}) {
        label->setWordWrap(true);
        about_->addWidget(label);
    }
    // Units an earlier station left unfinished can be many: a few lines, the rest by scrolling.
    notes_ = MakeLabel(page, "notes", 10);
    notes_->setWordWrap(true);
    notesArea_ = new QScrollArea(page);
    notesArea_->setObjectName(QStringLiteral("notesArea"));
    notesArea_->setWidget(notes_);
    notesArea_->setWidgetResizable(true);
    notesArea_->setFrameShape(QFrame::NoFrame);
    notesArea_->setMaximumHeight(notes_->fontMetrics().lineSpacing() * 3 + 4);
    notesArea_->hide();

    tilesArea_ = new TileArea(page);

    // A scanner types its line and Enter wherever the focus is: here, while the station runs.
    // On the tally's line, so that the tiles keep their height.
    scan_ = new QLineEdit(page);
    scan_->setObjectName(QStringLiteral("scan"));
    scan_->setPlaceholderText(QStringLiteral("Scan the port's label, then the unit's serial"));
    scanAnswer_ = MakeLabel(page, "scanAnswer", 11, true);
    scanAnswer_->setWordWrap(true);
    tally->insertWidget(tally->indexOf(stop_), scan_, 2);
    tally->insertWidget(tally->indexOf(stop_), scanAnswer_, 2);

    layout->addLayout(tally);
    layout->addWidget(stopping_);
    layout->addWidget(tilesArea_, 1);
    layout->addLayout(about_);
    layout->addWidget(notesArea_);
    pages_->addWidget(page);

    connect(stop_, &QPushButton::clicked, this, &CStationWindow::OnStop);
    connect(quit, &QPushButton::clicked, this, &QWidget::close);
    connect(scan_, &QLineEdit::returnPressed, this, &CStationWindow::OnScanned);
}

void CStationWindow::Begin(bool start) {
    // Runs even when starting at once, because it refreshes the port list before the console is
    // asked to start.
    ShowChoices();
    if (start) OnStart();
}

void CStationWindow::ShowChoices() {
    setWindowTitle(QStringLiteral("Zubrel32 Station"));
    console_.RefreshPorts();  // an adapter plugged in since
    const sw::ImageChoice& image = console_.Image();
    imageName_->setText(image.path.empty() ? QStringLiteral("No image chosen")
                                           : FromUtf8(image.name));
    imageSha_->setText(image.sha256.empty() ? QString()
                                            : QStringLiteral("SHA-256 ") + FromUtf8(image.sha256));
    imageVersion_->setText(FromUtf8(image.problem.empty() ? image.versionText : image.problem));
    ShowPorts();
    const std::string why = console_.StartProblem();
    start_->setEnabled(why.empty());
    problem_->setText(FromUtf8(console_.Problem().empty() ? why : console_.Problem()));
    portsTimer_->start();
    pages_->setCurrentIndex(0);
}

void CStationWindow::ShowPorts() {
    const QSignalBlocker quiet(ports_);
    ports_->clear();
    for (const std::string& port : console_.Ports()) {
        auto* item = new QListWidgetItem(FromUtf8(console_.PortLabel(port)), ports_);
        item->setData(Qt::UserRole, FromUtf8(port));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(console_.Ticked(port) ? Qt::Checked : Qt::Unchecked);
    }
}

void CStationWindow::ShowStartState() {
    const std::string why = console_.StartProblem();
    start_->setEnabled(why.empty());
    problem_->setText(FromUtf8(why));
}

void CStationWindow::OnChooseImage() {
    const std::vector<std::string> paths = chooser_.ChooseImageFiles(this);
    if (paths.empty()) return;
    // The chooser allows several files; the last one in its order is used. A cancelled dialog has
    // already returned above, so back() has an element.
    console_.ChooseImage(paths.back());
    ShowChoices();
}

void CStationWindow::OnStart() {
    if (!console_.Start()) {
        // A failed start shows the choices again, which brings up the console's problem text and
        // the current ports.
        ShowChoices();
        return;
    }
    ShowStation();
}

void CStationWindow::ShowStation() {
    for (auto& [port, tile] : tileOf_) delete tile;
    tileOf_.clear();
    const zubrel::station::StationSnapshot snapshot = console_.Run()->Snapshot();
    std::vector<PortTile*> tiles;
    for (const zubrel::station::PortSnapshot& port : snapshot.ports) {
        auto* tile = new PortTile(FromUtf8(port.port), tilesArea_);
        connect(tile, &PortTile::RetryClicked, this, &CStationWindow::OnRetry);
        connect(tile, &PortTile::Selected, this, &CStationWindow::OnTileSelected);
        tileOf_[port.port] = tile;
        tiles.push_back(tile);
    }
    tilesArea_->SetTiles(tiles);
    record_->setText(QStringLiteral("Record: ") + FromUtf8(console_.Run()->RecordPath()));
    const sw::ImageChoice& image = console_.Image();
    flashing_->setText(
        QStringLiteral("Image: %1   SHA-256 %2   %3")
            .arg(FromUtf8(image.name), FromUtf8(image.sha256), FromUtf8(image.versionText)));
    // Each line gets room in proportion to its text: one line each when the window is wide enough.
    for (QLabel* label : {flashing_, record_}) {
        about_->setStretchFactor(label, label->fontMetrics().horizontalAdvance(label->text()));
    }
    setWindowTitle(QStringLiteral("Zubrel32 Station - ") + FromUtf8(image.name));
    QString notes;
    for (const std::string& note : console_.Run()->Notes()) notes += FromUtf8(note) + '\n';
    notes_->setText(notes.trimmed());
    notesArea_->setVisible(!notes.isEmpty());
    stop_->setEnabled(true);
    scan_->clear();
    scanAnswer_->clear();
    scan_->setVisible(console_.TakesSerials());
    scanAnswer_->setVisible(console_.TakesSerials());
    portsTimer_->stop();
    pages_->setCurrentIndex(1);
    if (console_.TakesSerials()) scan_->setFocus();
    // As large as the tiles would like, as the screen allows, and no smaller than it was.
    FitToScreen(pages_->currentWidget()->sizeHint().expandedTo(size()));
    ShowSnapshot();
    timer_->start();
}

void CStationWindow::ShowSnapshot() {
    const zubrel::station::StationSnapshot snapshot = console_.Run()->Snapshot();
    for (const zubrel::station::PortSnapshot& port : snapshot.ports) {
        const auto tile = tileOf_.find(port.port);
        if (tile != tileOf_.end()) tile->second->Show(sw::DescribePort(port));
    }
    const sw::TallyView tally = sw::DescribeTally(snapshot);
    passed_->setText(FromUtf8(tally.passed));
    failed_->setText(FromUtf8(tally.passedEarlier.empty() ? tally.failed
                                                           : tally.failed + "   " +
                                                                 tally.passedEarlier));
    perHour_->setText(FromUtf8(tally.perHour));
    running_->setText(FromUtf8(tally.running));
    // Stopping outranks a warning: the operator asked for it.
    const std::string attention = tally.stopping.empty() ? tally.warning : tally.stopping;
    stopping_->setText(FromUtf8(attention));
    record_->setText(tally.record.empty()
                         ? QStringLiteral("Record: ") + FromUtf8(console_.Run()->RecordPath())
                         : FromUtf8(tally.record));
    stopping_->setVisible(!attention.empty());
    stop_->setEnabled(!snapshot.stopping);
}

void CStationWindow::OnTick() {
    switch (console_.Poll()) {
        case sw::StationConsole::Tick::Running:
            ShowSnapshot();
            break;
        case sw::StationConsole::Tick::Ended:
            // Stopped before the page changes, so no further tick polls for a run that has ended.
            timer_->stop();
            ShowChoices();
            break;
        case sw::StationConsole::Tick::Close:
            timer_->stop();
            // Must be set before close(), because closeEvent checks it and would otherwise put the
            // question to the console again.
            mayClose_ = true;
            close();
            break;
        case sw::StationConsole::Tick::Idle:
            timer_->stop();
            break;
    }
}

// Passes the request on and leaves the page as it is; the choices come back when a later Poll
// answers Ended.
void CStationWindow::OnStop() { console_.Stop(); }

void CStationWindow::OnRetry(const QString& port) {
    if (console_.Run() != nullptr) {
        console_.Run()->Act(zubrel::station::StationAction::Retry(port.toStdString(), "window"));
    }
    OnTick();
}

void CStationWindow::OnScanned() {
    const std::string line = scan_->text().toStdString();
    scan_->clear();
    scanAnswer_->setText(FromUtf8(console_.Scanned(line)));
    if (console_.Run() != nullptr) ShowSnapshot();
}

void CStationWindow::OnTileSelected(const QString& port) {
    console_.SelectPort(port.toStdString());
    for (auto& [name, tile] : tileOf_) tile->SetSelected(name == console_.SelectedPort());
    if (console_.TakesSerials()) scan_->setFocus();
}

void CStationWindow::closeEvent(QCloseEvent* event) {
    // Once the timer has cleared the close, the console is not asked again. Otherwise RequestClose
    // decides, and a false answer keeps the window open.
    if (mayClose_ || console_.RequestClose()) {
        event->accept();
        return;
    }
    // The timer closes the window once the running units have finished.
    event->ignore();
    // Redraws at once so the operator sees the state after the request, such as the stopping text
    // and the disabled Stop button.
    ShowSnapshot();
}
