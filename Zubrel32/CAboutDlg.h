// The About box (template 100): icon, version and credits, and a Quit button.
#pragma once

#include <QDialog>

class CAboutDlg final : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // The three lines of the box's text.
    static QString AboutText();
};
