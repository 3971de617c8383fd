// Start-up: the main window runs modally for the whole run; when it ends, the run ends.
#include "CZubrel32App.h"

#include <utility>

#include "CZubrel32Dlg.h"

CZubrel32App::CZubrel32App() : chooser_(qtChooser_) {}

CZubrel32App::CZubrel32App(zubrel::DeviceLinkSettings settings, FileChooser& chooser)
    : settings_(std::move(settings)), chooser_(chooser) {}

int CZubrel32App::InitInstance() {
    CZubrel32Dlg dialog(image_, discoverySocket_, sessionSocket_, chooser_, settings_);
    // While the session socket waits the window still repaints, but takes no clicks.
    sessionSocket_.SetWaitHook([&dialog] { dialog.ServePaintRequests(); });
    dialog.exec();
    sessionSocket_.SetWaitHook({});
    return 0;
}
