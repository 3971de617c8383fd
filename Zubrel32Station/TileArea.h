// The station's tiles, placed by LayOutTiles in whatever room the window gives them: each tile
// gets its own rectangle of the grid, so no two ever overlap.
#pragma once

#include <QWidget>
#include <vector>

class PortTile;

class TileArea final : public QWidget {
    Q_OBJECT

public:
    explicit TileArea(QWidget* parent = nullptr);

    // The tiles, in the order they are placed (row by row); the area becomes their parent.
    void SetTiles(const std::vector<PortTile*>& tiles);

    // Every tile at its smallest size; every tile at the size the window opens with.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Place();

    std::vector<PortTile*> tiles_;
};
