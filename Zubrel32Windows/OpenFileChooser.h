// The file chooser of the running tool: the system's open dialog.
#pragma once

#include "FileChooser.h"

class OpenFileChooser final : public FileChooser {
public:
    std::vector<std::string> ChooseImageFiles(HWND owner) override;
};
