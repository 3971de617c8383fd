// The segmented progress bar. Blocks are two thirds as wide as the bar is high, two pixels
// apart; the last block shows as soon as the position reaches into it.
#include "SegmentedProgressStyle.h"

#include <qdrawutil.h>

#include <QPainter>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cstdint>

// Replaces the drawing of progress bars and hands other elements to the proxied style.
// subElementRect places the groove and the contents inside it, drawControl paints them, and
// pixelMetric tells the bar how far the fill must move to be worth a repaint. These share
// BlockWidth, kGap and kBorder, so a change to one of them has to suit both the painting and the
// repaint step.
SegmentedProgressStyle::SegmentedProgressStyle() : QProxyStyle() {}

// Leaves out the gap, which callers add. A height of 18 gives 12; the floor of 2 keeps very low
// bars visible.
int SegmentedProgressStyle::BlockWidth(int innerHeight) { return std::max(2, innerHeight * 2 / 3); }

void SegmentedProgressStyle::drawControl(ControlElement element, const QStyleOption* option,
                                         QPainter* painter, const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    if (bar == nullptr) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    switch (element) {
        case CE_ProgressBarGroove: {
            const QBrush fill = bar->palette.brush(QPalette::Button);
            qDrawShadePanel(painter, bar->rect, bar->palette, true, 1, &fill);
            return;
        }
        case CE_ProgressBarContents: {
            const QRect inner = bar->rect;
            const std::int64_t span = std::int64_t{bar->maximum} - bar->minimum;
            // An empty range, as with equal bounds, would divide by zero below, so the groove
            // stays empty.
            if (span <= 0 || inner.width() <= 0) return;
            // The arithmetic is 64-bit because a range across the whole int span, or the product
            // with the width, would overflow an int.
            const std::int64_t done =
                std::clamp<std::int64_t>(std::int64_t{bar->progress} - bar->minimum, 0, span);
            const int filled = static_cast<int>(done * inner.width() / span);
            const int block = BlockWidth(inner.height());
            painter->save();
            // Blocks are painted at full width, so the last one can pass the right edge and must
            // be cut there.
            painter->setClipRect(inner);
            // With 100 of 200 pixels filled and 12-pixel blocks, the steps run 0, 14 and on to 98:
            // eight blocks, the last ending at 110.
            for (int x = 0; x < filled; x += block + kGap) {
                painter->fillRect(inner.x() + x, inner.y(), block, inner.height(),
                                  bar->palette.brush(QPalette::Highlight));
            }
            painter->restore();
            return;
        }
        case CE_ProgressBarLabel:
            return;  // the bar shows no text
        default:
            QProxyStyle::drawControl(element, option, painter, widget);
    }
}

QRect SegmentedProgressStyle::subElementRect(SubElement element, const QStyleOption* option,
                                             const QWidget* widget) const {
    switch (element) {
        case SE_ProgressBarGroove:
            return option->rect;
        case SE_ProgressBarContents:
            return option->rect.adjusted(kBorder, kBorder, -kBorder, -kBorder);
        case SE_ProgressBarLabel:
            return {};
        default:
            return QProxyStyle::subElementRect(element, option, widget);
    }
}

int SegmentedProgressStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                        const QWidget* widget) const {
    // QProgressBar repaints only when the fill has moved by at least this much.
    if (metric == PM_ProgressBarChunkWidth && widget != nullptr)
        return BlockWidth(widget->height() - 2 * kBorder) + kGap;
    return QProxyStyle::pixelMetric(metric, option, widget);
}
