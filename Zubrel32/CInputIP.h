// The target address dialog (template 129): one edit field holding TargetAddress.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

class CInputIP final : public QDialog {
    Q_OBJECT

public:
    // Shows `targetAddress` in the edit; OK writes the edit back into it.
    explicit CInputIP(std::string& targetAddress, QWidget* parent = nullptr);

    // Runs the dialog modally. An end through neither OK nor Cancel also takes the text.
    int exec() override;

    // Whether the dialog was last ended through OK or Cancel.
    bool AddressDialogClosedByButton() const { return closedByButton_; }

public slots:
    void accept() override;  // OK, and Enter in the edit
    void reject() override;  // Cancel, Esc, the close box, Alt+F4

private:
    void TakeEditText();

    std::string& targetAddress_;
    QLineEdit* edit_;
    bool closedByButton_ = false;
};
