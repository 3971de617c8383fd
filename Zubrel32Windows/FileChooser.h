// Picking the image file: the one operation Load BIN needs of a file chooser, so tests can
// answer it without a real dialog.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Lets the operator pick one or more existing files under the filter "BIN(*.BIN)", in a
    // chooser owned by `owner`. Returns their full paths (UTF-8) in the chooser's order; empty
    // when the operator cancelled or the chooser failed.
    virtual std::vector<std::string> ChooseImageFiles(HWND owner) = 0;
};
