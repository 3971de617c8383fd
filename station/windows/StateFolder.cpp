// The user's state folder: %LOCALAPPDATA%\Zubrel32, read from the wide environment.
#include "station/StateFolder.h"

#include <cstdlib>

#include "platform/windows/Utf8.h"

namespace zubrel::station {

std::string StateFolder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    return (local != nullptr && *local != L'\0' ? Utf8(local) : std::string(".")) + "\\Zubrel32";
}

}  // namespace zubrel::station
