// SIGTERM, SIGINT and SIGHUP as a Qt signal on the event loop, so that they close the station
// window the way its close box does: running units finish first.
#pragma once

#include <QObject>

class QSocketNotifier;

class TerminationSignal final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignal(QObject* parent = nullptr);
    ~TerminationSignal() override;

signals:
    void Received();

private:
    QSocketNotifier* notifier_ = nullptr;
};
