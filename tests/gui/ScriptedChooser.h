// A file chooser answered by the test: each call takes the next queued answer (no answer means
// the operator cancelled) and remembers the window it was opened over.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "qtcommon/FileChooser.h"

namespace zubrel::testing {

class ScriptedChooser final : public FileChooser {
public:
    void Answer(std::vector<std::string> paths) { answers_.push_back(std::move(paths)); }

    std::vector<std::string> ChooseImageFiles(QWidget* owner) override {
        ++calls_;
        lastOwner_ = owner;
        if (answers_.empty()) return {};
        std::vector<std::string> paths = std::move(answers_.front());
        answers_.pop_front();
        return paths;
    }

    int Calls() const { return calls_; }
    QWidget* LastOwner() const { return lastOwner_; }

private:
    std::deque<std::vector<std::string>> answers_;
    int calls_ = 0;
    QWidget* lastOwner_ = nullptr;
};

}  // namespace zubrel::testing
