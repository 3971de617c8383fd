// The tool's icon (icon group 128): a chip with a green arrow going into it, drawn in code at
// 32x32 and 16x16 in a 16-colour palette.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace zubrel {

QPixmap AppIconPixmap(int size);  // 32 or 16
QIcon AppIcon();

}  // namespace zubrel
