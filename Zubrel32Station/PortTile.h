// One port's tile: its name, its state in large words and in colour, the bar and block while
// flashing, the unit's link-layer address, the last unit's time, and Retry when it failed.
#pragma once

#include <QFrame>

#include "stationwindow/StationTexts.h"

class QLabel;
class QProgressBar;
class QPushButton;

class PortTile final : public QFrame {
    Q_OBJECT

public:
    explicit PortTile(const QString& port, QWidget* parent = nullptr);

    // Redraws only what changed since the last view.
    void Show(const zubrel::stationwindow::TileView& view);

signals:
    void RetryClicked(const QString& port);

private:
    QString port_;
    QLabel* name_;
    QLabel* state_;
    QLabel* detail_;
    QLabel* mac_;
    QLabel* last_;
    QProgressBar* bar_;
    QPushButton* retry_;
    zubrel::stationwindow::TileView shown_;
    bool drawn_ = false;
};
