// One port's tile: its name, its state in large words and in colour, the bar and block while
// flashing, the unit's link-layer address, the last unit's time, and Retry when it failed. Its
// type follows the room the window gives it (TileTypeFor); the text wraps.
#pragma once

#include <QFrame>

#include "stationwindow/StationTexts.h"
#include "stationwindow/TileGrid.h"

class QBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

class PortTile final : public QFrame {
    Q_OBJECT

public:
    explicit PortTile(const QString& port, QWidget* parent = nullptr);

    // Redraws only what changed since the last view.
    void Show(const zubrel::stationwindow::TileView& view);

    // The tile a scanned serial goes to, framed.
    void SetSelected(bool selected);

signals:
    void RetryClicked(const QString& port);
    void Selected(const QString& port);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void Fit();
    void SetStyle();

    QString port_;
    QBoxLayout* heading_;
    QLabel* name_;
    QLabel* state_;
    QLabel* detail_;
    QLabel* mac_;
    QLabel* last_;
    QWidget* action_;  // the bar while flashing, Retry when failed
    QProgressBar* bar_;
    QPushButton* retry_;
    zubrel::stationwindow::TileView shown_;
    zubrel::stationwindow::TileType type_;
    bool drawn_ = false;
    bool selected_ = false;
};
