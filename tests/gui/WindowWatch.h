// Answers a modal dialog or a popup menu once it shows: the test schedules the answer before
// the call that opens it, since that call only returns once the dialog is closed. A dialog
// that never gets its answer is closed after a few seconds, so a failing test ends instead of
// hanging.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace zubrel::testing {

class WindowWatch {
public:
    WindowWatch() = default;
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;
    // Answers still waiting are dropped, so they cannot reach a later test's dialogs.
    ~WindowWatch() {
        for (const QPointer<QTimer>& timer : timers_) delete timer.data();
    }

    // Runs `answer` on the first visible modal dialog or popup whose object name is `name`.
    void WhenShown(const QString& name, std::function<void(QWidget*)> answer) {
        auto* timer = new QTimer(qApp);
        timer->setInterval(5);
        auto ticks = std::make_shared<int>(0);
        auto answered = std::make_shared<QPointer<QWidget>>();
        QObject::connect(
            timer, &QTimer::timeout, timer, [this, timer, ticks, answered, name, answer] {
                if (answered->isNull()) {
                    if (QWidget* shown = Find(name)) {
                        *answered = shown;
                        *ticks = 0;
                        ++answered_;
                        answer(shown);
                        return;
                    }
                } else if (!(*answered)->isVisible()) {
                    timer->stop();
                    return;
                }
                if (++(*ticks) > 1000) {  // about 5 s: the answer never came, or did not end it
                    timer->stop();
                    if (!answered->isNull()) (*answered)->close();
                    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
                    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
                }
            });
        timers_.emplace_back(timer);
        timer->start();
    }

    // How many scheduled answers have run.
    int Answered() const { return answered_; }

    // A popup counts once it shows; a dialog once it has the focus, as the operator sees it.
    static QWidget* Find(const QString& name) {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup != nullptr && popup->isVisible() && popup->objectName() == name) return popup;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible() && modal->isActiveWindow() &&
            modal->objectName() == name)
            return modal;
        return nullptr;
    }

private:
    std::vector<QPointer<QTimer>> timers_;
    int answered_ = 0;
};

}  // namespace zubrel::testing
