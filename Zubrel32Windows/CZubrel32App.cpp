// Start-up: the common controls (the progress bar's class), then the main window modally for
// the whole run; when it ends, the run ends.
#include "CZubrel32App.h"

#include <commctrl.h>

#include "CZubrel32Dlg.h"

CZubrel32App::CZubrel32App() = default;

int CZubrel32App::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);

    CZubrel32Dlg dialog(image_, discoverySocket_, sessionSocket_, chooser_, settings_);
    // While the session socket waits the window still repaints, but takes no clicks.
    sessionSocket_.SetWaitHook([&dialog] { dialog.ServePaintRequests(); });
    dialog.DoModal();
    sessionSocket_.SetWaitHook({});
    return 0;
}
