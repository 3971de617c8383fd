// The file chooser of the running tool: Qt's own open dialog.
#pragma once

#include "qtcommon/FileChooser.h"

class QtFileChooser final : public FileChooser {
public:
    std::vector<std::string> ChooseImageFiles(QWidget* owner) override;
};
