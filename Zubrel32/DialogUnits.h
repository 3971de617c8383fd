// Dialog units: the windows are laid out in units of their font, 4 per average letter width and
// 8 per line height, so the layout keeps its proportions whatever the font's pixel size is.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    // The dialog font: "Courier New" 10 pt, which fontconfig maps to Liberation Mono.
    static QFont DialogFont();

    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

    int ToPixelsX(int units) const;
    int ToPixelsY(int units) const;
    QRect ToPixels(int x, int y, int width, int height) const;
    QSize ToPixels(int width, int height) const;

private:
    int baseX_;  // average width of the 52 letters A-Z a-z, rounded
    int baseY_;  // height of the font
};
