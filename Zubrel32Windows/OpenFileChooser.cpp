// The system's open dialog with one filter, "BIN(*.BIN)", several files allowed. Its answer is a
// full path, or with several files the folder followed by their names, each ended by a NUL.
#include "OpenFileChooser.h"

#include <commdlg.h>

#include <vector>

#include "platform/windows/Utf8.h"

namespace {

constexpr DWORD kResultCharacters = 10000;

}  // namespace

std::vector<std::string> OpenFileChooser::ChooseImageFiles(HWND owner) {
    std::vector<wchar_t> result(kResultCharacters, L'\0');
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = owner;
    chooser.lpstrFilter = L"BIN(*.BIN)\0*.BIN\0";
    chooser.nFilterIndex = 1;
    chooser.lpstrFile = result.data();
    chooser.nMaxFile = kResultCharacters;
    chooser.Flags = OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_HIDEREADONLY | OFN_EXPLORER |
                    OFN_ENABLESIZING;
    std::vector<std::string> paths;
    if (!::GetOpenFileNameW(&chooser)) return paths;

    const std::wstring first(result.data());
    const wchar_t* name = result.data() + first.size() + 1;
    if (*name == L'\0') {
        paths.push_back(zubrel::Utf8(first));
        return paths;
    }
    // The folder ends in a backslash only at a drive's root, such as C:\ of drive C.
    const std::wstring folder = first.back() == L'\\' ? first : first + L'\\';
    for (; *name != L'\0'; name += std::wstring_view(name).size() + 1) {
        paths.push_back(zubrel::Utf8(folder + name));
    }
    return paths;
}
