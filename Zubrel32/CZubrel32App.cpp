// Start-up: the main window runs modally for the whole run; when it ends, the run ends.
#include "CZubrel32App.h"

#include "CZubrel32Dlg.h"

int CZubrel32App::InitInstance() {
    CZubrel32Dlg dialog(image_, discoverySocket_, sessionSocket_, chooser_);
    // While the session socket waits the window still repaints, but takes no clicks.
    sessionSocket_.SetWaitHook([&dialog] { dialog.ServePaintRequests(); });
    dialog.exec();
    sessionSocket_.SetWaitHook({});
    return 0;
}
