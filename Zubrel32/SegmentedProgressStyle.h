// Draws a progress bar the classic way: a sunken groove filled with separate blocks.
#pragma once

#include <QProxyStyle>

class SegmentedProgressStyle final : public QProxyStyle {
    Q_OBJECT

public:
    SegmentedProgressStyle();

    // Width of one block and the gap after it, for a bar whose inside is `innerHeight` high.
    static int BlockWidth(int innerHeight);
    static constexpr int kGap = 2;
    static constexpr int kBorder = 2;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option,
                         const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
