// An application object that times the events it delivers while switched on: how many paint
// and update events a transfer costs and how long they take, by receiver class.
#pragma once

#include <QApplication>
#include <QString>
#include <chrono>
#include <map>

namespace zubrel::bench {

class EventStopwatch final : public QApplication {
public:
    using QApplication::QApplication;

    struct Entry {
        long count = 0;
        std::chrono::steady_clock::duration time{};
    };

    bool notify(QObject* receiver, QEvent* event) override;

    void Start() {
        entries_.clear();
        on_ = true;
    }
    void Stop() { on_ = false; }
    // Keyed "EventType ReceiverClass"; times include nested deliveries.
    const std::map<QString, Entry>& Entries() const { return entries_; }

private:
    bool on_ = false;
    std::map<QString, Entry> entries_;
};

}  // namespace zubrel::bench
