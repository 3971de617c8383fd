// The target address dialog. The edit is read whole, as UTF-8, and cut at the address limit
// without splitting a character.
#include "CInputIP.h"

#include <vector>

#include "DialogPlacement.h"
#include "mainwindow/AddressText.h"
#include "mainwindow/ControlNumbers.h"
#include "platform/windows/Utf8.h"

// Runs the address dialog and writes the result into the caller's string through the reference
// held since construction. DoModal passes this object to the dialog, DialogProc finds it again for
// each message, and Handle decides whether TakeEditText runs. The flag is cleared on each run, so
// an earlier one cannot affect it.
INT_PTR CInputIP::DoModal(HWND owner) {
    closedByButton_ = false;
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_INPUTIP), owner,
                             &CInputIP::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CInputIP::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that come before WM_INITDIALOG find no pointer stored and get FALSE, the default
    // handling.
    if (message == WM_INITDIALOG) ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* self = reinterpret_cast<CInputIP*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    return self == nullptr ? FALSE : self->Handle(dialog, message, wParam);
}

INT_PTR CInputIP::Handle(HWND dialog, UINT message, WPARAM wParam) {
    switch (message) {
        case WM_INITDIALOG:
            ::SetDlgItemTextW(dialog, IDC_ADDRESS_EDIT, zubrel::Utf16(targetAddress_).c_str());
            CenterOverOwner(dialog);
            return TRUE;  // the focus goes to OK, the first control with a tab stop
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                TakeEditText(dialog);
                // Set before the dialog is destroyed, since WM_DESTROY reads it: after Cancel it
                // keeps the typed text from being taken.
                closedByButton_ = true;
                ::EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                closedByButton_ = true;
                ::EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        case WM_DESTROY:
            if (!closedByButton_) TakeEditText(dialog);
            return FALSE;
        default:
            return FALSE;
    }
}

void CInputIP::TakeEditText(HWND dialog) {
    HWND edit = ::GetDlgItem(dialog, IDC_ADDRESS_EDIT);
    std::vector<wchar_t> text(static_cast<std::size_t>(::GetWindowTextLengthW(edit)) + 1, L'\0');
    ::GetWindowTextW(edit, text.data(), static_cast<int>(text.size()));
    targetAddress_ = zubrel::CutToTargetAddressLimit(zubrel::Utf8(text.data()));
}
