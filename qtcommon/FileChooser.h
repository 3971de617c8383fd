// Picking the image file: the one operation Load BIN needs of a file chooser, so tests can
// answer it without a real dialog.
#pragma once

#include <string>
#include <vector>

class QWidget;

class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Lets the operator pick one or more existing files under the filter "BIN(*.BIN)", which
    // matches names ending in .bin in any letter case. Returns their full paths in the order
    // the chooser gives them; empty when the operator cancelled.
    virtual std::vector<std::string> ChooseImageFiles(QWidget* owner) = 0;
};
