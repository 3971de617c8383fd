// Dialog-unit conversion from the font's own metrics.
#include "DialogUnits.h"

#include <QFontMetrics>

#include "Resource.h"

namespace {

// Rounds like the platform's MulDiv, so sizes match those of a dialog template.
int ScaleRounded(int units, int base, int divisor) {
    // Adding half the divisor rounds to the nearest pixel, for operands that are not negative: 2
    // units at base 7 over 4 are 14, plus 2 is 16, giving 4 instead of 3.
    return (units * base + divisor / 2) / divisor;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int lettersWidth = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing 52 letters by 26 gives twice the average, which keeps the half for rounding: a
    // width of 390 gives 15, then 16 / 2 = 8.
    baseX_ = (lettersWidth / 26 + 1) / 2;
    baseY_ = metrics.height();
}

QFont DialogUnits::DialogFont() {
    QFont font(QString::fromLatin1(zubrel::resource::kDialogFontFamily),
               zubrel::resource::kDialogFontPointSize);
    // Steers the fallback to a fixed-width font when the named family is not installed.
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

int DialogUnits::ToPixelsX(int units) const { return ScaleRounded(units, baseX_, 4); }

int DialogUnits::ToPixelsY(int units) const { return ScaleRounded(units, baseY_, 8); }

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
    return {ToPixelsX(x), ToPixelsY(y), ToPixelsX(width), ToPixelsY(height)};
}

QSize DialogUnits::ToPixels(int width, int height) const {
    return {ToPixelsX(width), ToPixelsY(height)};
}
