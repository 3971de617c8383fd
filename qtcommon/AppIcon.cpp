// Draws the icon on a 32-unit grid; the 16x16 image is the same drawing at half scale with the
// pins merged, so both stay crisp.
#include "qtcommon/AppIcon.h"

#include <QPainter>
#include <QPolygon>

namespace zubrel {

namespace {

// Colours of the classic 16-colour palette.
const QColor kNavy(0, 0, 128);
const QColor kBlue(0, 0, 255);
const QColor kSilver(192, 192, 192);
const QColor kGray(128, 128, 128);
const QColor kGreen(0, 128, 0);
const QColor kLime(0, 255, 0);

void DrawChip(QPainter& painter, bool small) {
    // Pins on both sides of the body.
    painter.setPen(Qt::NoPen);
    painter.setBrush(kSilver);
    const int pinStep = small ? 8 : 5;
    for (int y = 12; y <= 27; y += pinStep) {
        painter.drawRect(2, y, 4, small ? 4 : 3);
        painter.drawRect(26, y, 4, small ? 4 : 3);
    }
    // Body with a lighter top edge and a notch.
    painter.setBrush(kNavy);
    painter.drawRect(6, 10, 20, 20);
    painter.setBrush(kBlue);
    painter.drawRect(6, 10, 20, small ? 4 : 2);
    if (!small) {
        painter.setBrush(kGray);
        painter.drawRect(9, 25, 3, 3);
    }
}

void DrawArrow(QPainter& painter, bool small) {
    // A download arrow from the top edge into the chip.
    QPolygon arrow;
    arrow << QPoint(12, 0) << QPoint(20, 0) << QPoint(20, 12) << QPoint(26, 12) << QPoint(16, 24)
          << QPoint(6, 12) << QPoint(12, 12);
    painter.setBrush(kLime);
    painter.setPen(small ? QPen(Qt::NoPen) : QPen(kGreen, 2));
    painter.drawPolygon(arrow);
}

}  // namespace

QPixmap AppIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const bool small = size < 32;
    painter.scale(size / 32.0, size / 32.0);
    DrawChip(painter, small);
    DrawArrow(painter, small);
    return pixmap;
}

QIcon AppIcon() {
    QIcon icon;
    icon.addPixmap(AppIconPixmap(32));
    icon.addPixmap(AppIconPixmap(16));
    return icon;
}

}  // namespace zubrel
