// The grid's arithmetic is stationwindow/TileGrid's; this only sets the tiles' geometry.
#include "TileArea.h"

#include <QResizeEvent>
#include <QScreen>

#include "PortTile.h"
#include "stationwindow/TileGrid.h"

namespace {

namespace sw = zubrel::stationwindow;

// Measures against the screen the widget is on now, less what the desktop reserves, so the same
// tiles can give another hint on another screen.
QSize RoomFor(const QWidget* widget, int tiles, sw::Size tile) {
    const QSize screen = widget->screen()->availableSize();
    const sw::Size room = sw::RoomForTiles(tiles, tile, {screen.width(), screen.height()});
    return {room.width, room.height};
}

}  // namespace

TileArea::TileArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tiles"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// The order of the vector is the order in the grid. setParent hides a widget, hence the show after
// it. The hints depend on the number of tiles, so the layout is told, and Place runs at once
// because the area's own size may not change.
void TileArea::SetTiles(const std::vector<PortTile*>& tiles) {
    tiles_ = tiles;
    for (PortTile* tile : tiles_) {
        tile->setParent(this);
        tile->show();
    }
    updateGeometry();
    Place();
}

QSize TileArea::minimumSizeHint() const {
    return RoomFor(this, static_cast<int>(tiles_.size()), sw::kSmallestTile);
}

QSize TileArea::sizeHint() const {
    return RoomFor(this, static_cast<int>(tiles_.size()), sw::kOpeningTile);
}

void TileArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Place();
}

// Lays the grid out afresh from the current size on each call, so nothing has to be kept in step
// between resizes. With no tiles there is no grid to ask for.
void TileArea::Place() {
    if (tiles_.empty()) return;
    const sw::TileGrid grid = sw::LayOutTiles(static_cast<int>(tiles_.size()), {width(), height()});
    for (std::size_t at = 0; at < tiles_.size(); ++at) {
        const sw::Rect place = grid.TileAt(static_cast<int>(at));
        tiles_[at]->setGeometry(place.x, place.y, place.width, place.height);
    }
}
