// The target address dialog (template 129): one edit field holding TargetAddress.
#pragma once

#include <windows.h>

#include <string>

class CInputIP {
public:
    // Shows `targetAddress` in the edit; OK writes the edit back into it.
    explicit CInputIP(std::string& targetAddress) : targetAddress_(targetAddress) {}

    // Runs the dialog modally over `owner`. OK (and Enter in the edit) takes the text as typed,
    // cut at the address limit; Cancel, Esc, the close box and Alt+F4 leave the address alone;
    // an end through neither also takes the text.
    INT_PTR DoModal(HWND owner);

    // Whether the dialog was last ended through OK or Cancel.
    bool AddressDialogClosedByButton() const { return closedByButton_; }

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(HWND dialog, UINT message, WPARAM wParam);
    void TakeEditText(HWND dialog);

    std::string& targetAddress_;
    bool closedByButton_ = false;
};
