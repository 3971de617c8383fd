// The station window: the choosing (image, ports, Start) and the station (a tile per port, the
// tally, the record's path, Stop). It draws what StationConsole holds and asks no question while
// units are flashing; closing it lets the running units finish first.
#pragma once

#include <QWidget>
#include <map>

#include "stationwindow/StationConsole.h"
#include "stationwindow/StationTexts.h"

class FileChooser;
class PortTile;
class TileArea;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;

class CStationWindow final : public QWidget {
    Q_OBJECT

public:
    CStationWindow(zubrel::stationwindow::StationConsole& console, FileChooser& chooser,
                   QWidget* parent = nullptr);

    // Draws the choices the console began with; starts the station when `start` says so.
    void Begin(bool start);

public slots:
    void OnChooseImage();
    void OnStart();
    void OnStop();
    void OnRetry(const QString& port);
    // A line the scanner (a keyboard) entered: a port's label or a serial.
    void OnScanned();
    void OnTileSelected(const QString& port);
    // The window's timer: at most ten redraws a second, from the engine's snapshot.
    void OnTick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateChoosing();
    void CreateStation();
    void ShowChoices();
    // The port list, each port ticked or not and marked when the host lacks it now.
    void ShowPorts();
    // Start enabled, or why not.
    void ShowStartState();
    void ShowStation();
    void ShowSnapshot();
    // The room the screen leaves the window's contents, and the window resized to fit in it.
    QSize Room() const;
    void FitToScreen(QSize wanted);

    zubrel::stationwindow::StationConsole& console_;
    FileChooser& chooser_;
    QStackedWidget* pages_;
    QTimer* timer_;
    QTimer* portsTimer_ = nullptr;

    // Choosing.
    QLabel* imageName_ = nullptr;
    QLabel* imageSha_ = nullptr;
    QLabel* imageVersion_ = nullptr;
    QListWidget* ports_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* start_ = nullptr;

    // The station.
    QLabel* passed_ = nullptr;
    QLabel* failed_ = nullptr;
    QLabel* perHour_ = nullptr;
    QLabel* running_ = nullptr;
    QLabel* stopping_ = nullptr;
    QLabel* record_ = nullptr;
    QLabel* flashing_ = nullptr;    // the image being flashed
    QHBoxLayout* about_ = nullptr;  // it and the record
    QLabel* notes_ = nullptr;
    QScrollArea* notesArea_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLineEdit* scan_ = nullptr;  // where a scanner types; focused while the station runs
    QLabel* scanAnswer_ = nullptr;
    TileArea* tilesArea_ = nullptr;
    std::map<std::string, PortTile*> tileOf_;

    bool mayClose_ = false;
};
