// Only paint, update and timer events are kept apart by name; the rest of the event traffic a
// transfer causes is summed under "other".
#include "EventStopwatch.h"

#include <QEvent>

namespace zubrel::bench {

bool EventStopwatch::notify(QObject* receiver, QEvent* event) {
    if (!on_) return QApplication::notify(receiver, event);
    const auto start = std::chrono::steady_clock::now();
    const QEvent::Type type = event->type();
    const bool result = QApplication::notify(receiver, event);
    QString key;
    switch (type) {
        case QEvent::Paint:
            key = "Paint";
            break;
        case QEvent::UpdateRequest:
            key = "UpdateRequest";
            break;
        case QEvent::UpdateLater:
            key = "UpdateLater";
            break;
        case QEvent::Timer:
            key = "Timer";
            break;
        default:
            key = "other(" + QString::number(type) + ")";
            break;
    }
    key += " " + QString::fromLatin1(receiver->metaObject()->className());
    Entry& entry = entries_[key];
    ++entry.count;
    entry.time += std::chrono::steady_clock::now() - start;
    return result;
}

}  // namespace zubrel::bench
