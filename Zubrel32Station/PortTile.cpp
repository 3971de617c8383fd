// The tile's widgets and its colours.
#include "PortTile.h"

#include <QFontDatabase>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using zubrel::stationwindow::ColourRole;

// Builds a port's tile once, in the constructor, and afterwards only refreshes its widgets. Show
// compares each TileView with the one last drawn, returns early when they are equal, and restyles
// the frame only when the role changes. The constructor ends by calling Show itself, so a tile has
// text and colour before its owner sends a first view. A click on Retry leaves the tile as a
// signal carrying its port name; nothing here starts a retry.
QLabel* MakeLabel(QWidget* parent, const char* name, int pointSize, bool bold) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Pads to six hex digits, since a style sheet colour needs its leading zeros: 0x00A0FF becomes
// "#00a0ff", not "#a0ff".
QString Colour(std::uint32_t rgb) {
    return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0'));
}

QString StyleOf(ColourRole role) {
    const auto colours = zubrel::stationwindow::ColoursOf(role);
    // A failed tile also has a thick frame: one more sign that needs no colour at all.
    const int border = role == ColourRole::Failed ? 8 : 2;
    return QStringLiteral(
               "PortTile { background: %1; border: %2px solid %3; border-radius: 6px; }"
               " PortTile QLabel { color: %3; background: transparent; border: none; }")
        .arg(Colour(colours.background))
        .arg(border)
        .arg(Colour(colours.text));
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

PortTile::PortTile(const QString& port, QWidget* parent) : QFrame(parent), port_(port) {
    setObjectName(QStringLiteral("tile_") + port);
    setMinimumSize(300, 220);
    auto* layout = new QVBoxLayout(this);
    name_ = MakeLabel(this, "port", 20, true);
    name_->setText(port);
    state_ = MakeLabel(this, "state", 30, true);
    detail_ = MakeLabel(this, "detail", 14, false);
    detail_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("bar"));
    bar_->setRange(0, 100);
    bar_->setMinimumHeight(28);
    mac_ = MakeLabel(this, "mac", 14, false);
    // This replaces the whole font, the size from MakeLabel included, so 14 points are set again
    // below.
    mac_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QFont macFont = mac_->font();
    macFont.setPointSize(14);
    mac_->setFont(macFont);
    last_ = MakeLabel(this, "last", 12, false);
    retry_ = new QPushButton(QStringLiteral("Retry"), this);
    retry_->setObjectName(QStringLiteral("retry"));
    QFont retryFont = retry_->font();
    retryFont.setPointSize(16);
    retryFont.setBold(true);
    retry_->setFont(retryFont);
    // Hidden, the bar and Retry keep their room: a tile does not jump as its unit changes.
    for (QWidget* kept : {static_cast<QWidget*>(bar_), static_cast<QWidget*>(retry_)}) {
        QSizePolicy policy = kept->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        kept->setSizePolicy(policy);
    }
    layout->addWidget(name_);
    layout->addWidget(state_);
    layout->addWidget(bar_);
    // The stretch of 1 gives spare height to the detail text, the part that wraps; the other rows
    // have none.
    layout->addWidget(detail_, 1);
    layout->addWidget(mac_);
    layout->addWidget(last_);
    layout->addWidget(retry_);
    connect(retry_, &QPushButton::clicked, this, [this] { emit RetryClicked(port_); });
    // Must stay last: Show writes to the widgets created above.
    zubrel::station::PortSnapshot waiting;
    waiting.port = port.toStdString();
    Show(zubrel::stationwindow::DescribePort(waiting));
}

void PortTile::Show(const zubrel::stationwindow::TileView& view) {
    // Until drawn_ is set, shown_ is only a default value, and a first view equal to it must still
    // be drawn.
    if (drawn_ && view == shown_) return;
    // Compared before shown_ is overwritten below, or a change of role would go unnoticed.
    if (!drawn_ || view.role != shown_.role) setStyleSheet(StyleOf(view.role));
    state_->setText(FromUtf8(view.state));
    detail_->setText(FromUtf8(view.detail));
    mac_->setText(FromUtf8(view.mac));
    last_->setText(FromUtf8(view.lastUnit));
    // A negative percent means no bar: -1 hides it, while 0 shows it empty.
    bar_->setVisible(view.percent >= 0);
    if (view.percent >= 0) bar_->setValue(view.percent);
    retry_->setVisible(view.canRetry);
    shown_ = view;
    drawn_ = true;
}
