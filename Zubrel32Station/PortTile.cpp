// The tile's widgets, its colours and its fitting.
#include "PortTile.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>

namespace {

namespace sw = zubrel::stationwindow;
using sw::ColourRole;

constexpr int kMargin = 3;
constexpr int kFrame = 2;

QLabel* MakeLabel(QWidget* parent, const char* name, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(alignment);
    return label;
}

// Fit calls this for six widgets on each new view and each resize, so a font that already matches
// is left alone: setFont would make the layout work out its sizes again for nothing.
void SetPointSize(QWidget* widget, int points, bool bold) {
    QFont font = widget->font();
    if (font.pointSize() == points && font.bold() == bold) return;
    font.setPointSize(points);
    font.setBold(bold);
    widget->setFont(font);
}

// Expects 0xRRGGBB and pads to six hex digits: 0x00A0FF becomes "#00a0ff". Without the padding a
// colour with little red would lose its leading zeros and no longer name the same colour.
QString Colour(std::uint32_t rgb) {
    return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0'));
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Builds the widgets, which Qt's parent links own, then draws a snapshot that holds nothing but
// the port, so the tile has text and colour before the first real view arrives.
PortTile::PortTile(const QString& port, QWidget* parent) : QFrame(parent), port_(port) {
    setObjectName(QStringLiteral("tile_") + port);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(1);
    name_ = MakeLabel(this, "port", Qt::AlignLeft | Qt::AlignVCenter);
    name_->setText(port);
    state_ = MakeLabel(this, "state", Qt::AlignCenter);
    heading_ = new QBoxLayout(QBoxLayout::TopToBottom);
    heading_->setSpacing(6);
    heading_->addWidget(name_);
    heading_->addWidget(state_, 1);
    detail_ = MakeLabel(this, "detail", Qt::AlignHCenter | Qt::AlignTop);
    detail_->setWordWrap(true);
    mac_ = MakeLabel(this, "mac", Qt::AlignCenter);
    mac_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    last_ = MakeLabel(this, "last", Qt::AlignCenter);

    // The bar and Retry never show together.
    action_ = new QWidget(this);
    action_->setObjectName(QStringLiteral("action"));
    auto* actionLayout = new QHBoxLayout(action_);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    bar_ = new QProgressBar(action_);
    bar_->setObjectName(QStringLiteral("bar"));
    bar_->setRange(0, 100);
    retry_ = new QPushButton(QStringLiteral("Retry"), action_);
    retry_->setObjectName(QStringLiteral("retry"));
    actionLayout->addWidget(bar_);
    actionLayout->addWidget(retry_);
    // Fit hides the whole row when it has nothing to offer. A layout normally gives a hidden
    // widget's room to the others; this policy makes it keep the space.
    QSizePolicy kept = action_->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    action_->setSizePolicy(kept);

    layout->addLayout(heading_);
    layout->addWidget(detail_, 1);
    layout->addWidget(mac_);
    layout->addWidget(last_);
    layout->addWidget(action_);
    connect(retry_, &QPushButton::clicked, this, [this] { emit RetryClicked(port_); });
    // Must come before Show, which reaches SetStyle and Fit: both read type_. The first resize
    // replaces this opening type with the one for the real size.
    type_ = sw::TileTypeFor(sw::kOpeningTile);
    zubrel::station::PortSnapshot waiting;
    waiting.port = port.toStdString();
    Show(sw::DescribePort(waiting));
}

// Compares with the last view first, so an unchanged port costs nothing on a redraw. The new view
// is stored before SetStyle and Fit run, because both read shown_ and not the argument.
void PortTile::Show(const sw::TileView& view) {
    if (drawn_ && view == shown_) return;
    // Worked out before shown_ is overwritten; afterwards the two roles would be equal and the
    // colours would stay as they were.
    const bool restyle = !drawn_ || view.role != shown_.role;
    state_->setText(FromUtf8(view.state));
    detail_->setText(FromUtf8(view.detail));
    // The serial beside the unit's address: the two name the unit.
    const std::string identity =
        view.serial.empty() ? view.mac : (view.mac.empty() ? "" : view.mac + "  ") + view.serial;
    mac_->setText(FromUtf8(identity));
    mac_->setVisible(!identity.empty());
    last_->setText(FromUtf8(view.lastUnit));
    last_->setVisible(!view.lastUnit.empty());
    // A negative percent means no bar; 0 is real progress and shows an empty one.
    bar_->setVisible(view.percent >= 0);
    if (view.percent >= 0) bar_->setValue(view.percent);
    retry_->setVisible(view.canRetry);
    shown_ = view;
    drawn_ = true;
    // The style sheet depends on the role and not on the texts, so it is rebuilt for a new role
    // alone. Fit runs for each changed view, since a longer state can push the name onto its own
    // line.
    if (restyle) SetStyle();
    Fit();
}

// Rebuilds the whole sheet from the role, selected_ and type_.failedFrame. Whoever changes one of
// these must call it again.
void PortTile::SetStyle() {
    const auto colours = sw::ColoursOf(shown_.role);
    // A failed tile also has a thick frame: one more sign that needs no colour at all.
    const int frame = shown_.role == ColourRole::Failed ? type_.failedFrame : kFrame;
    // The chained arg calls fill the places by number, not by position: the fourth value, dashed
    // or solid, lands between the frame's width and its colour.
    setStyleSheet(
        QStringLiteral("PortTile { background: %1; border: %2px %4 %3; border-radius: 6px; }"
                       " PortTile QLabel { color: %3; background: transparent; border: none; }")
            .arg(Colour(colours.background))
            .arg(frame)
            .arg(Colour(colours.text))
            .arg(selected_ ? QStringLiteral("dashed") : QStringLiteral("solid")));
}

void PortTile::SetSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    SetStyle();
}

// Only announces the press. The tile does not mark itself; its frame changes when SetSelected is
// called.
void PortTile::mousePressEvent(QMouseEvent* event) {
    QFrame::mousePressEvent(event);
    emit Selected(port_);
}

// Compares the new type with type_ before replacing it. Only a failed tile's frame depends on the
// type, so other tiles skip the new style sheet and just refit.
void PortTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    const sw::TileType type = sw::TileTypeFor({event->size().width(), event->size().height()});
    const bool reframe = !(type == type_) && shown_.role == ColourRole::Failed;
    type_ = type;
    if (reframe) SetStyle();
    Fit();
}

// Sets the fonts first, because the size hints read below depend on them.
void PortTile::Fit() {
    SetPointSize(name_, type_.port, true);
    SetPointSize(state_, type_.state, true);
    SetPointSize(detail_, type_.text, false);
    SetPointSize(mac_, type_.text, false);
    SetPointSize(last_, type_.small, false);
    SetPointSize(retry_, type_.button, true);
    // The bar is as tall as Retry in its current font, so the row keeps its height when one
    // replaces the other.
    bar_->setFixedHeight(retry_->sizeHint().height());
    // The name beside the state when both fit across, as "eth0" does: the line saved is the
    // text's. A long adapter name ("enx00e04c680123") goes above it.
    const int across = contentsRect().width() - 2 * kMargin;
    // With contents 200 wide, across is 194. A name of 50, the spacing of 6 and a state of 130
    // make 186 and stay on one line; a state of 140 makes 196 and goes below the name.
    const bool beside =
        name_->sizeHint().width() + heading_->spacing() + state_->sizeHint().width() <= across;
    heading_->setDirection(beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    name_->setAlignment((beside ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    // The bar and Retry share a row whose room stays when neither shows, so that a tile does
    // not jump as its unit changes.
    action_->setVisible(shown_.percent >= 0 || shown_.canRetry);
}
