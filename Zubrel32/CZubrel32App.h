// The application: the image, the two sockets and the file chooser that live for the whole run,
// and the start-up that shows the main window.
#pragma once

#include "SystemSockets.h"
#include "devicelink/DeviceLinkSettings.h"
#include "image/ImageState.h"
#include "qtcommon/FileChooser.h"
#include "qtcommon/QtFileChooser.h"

class CZubrel32App {
public:
    // The tool as the operator starts it: the real endpoints and waits, Qt's file chooser.
    CZubrel32App();
    // The same start-up with other endpoints and waits and a chooser that answers by itself, so
    // a test can run the application exactly as main does without reaching any real device.
    CZubrel32App(zubrel::DeviceLinkSettings settings, FileChooser& chooser);
    CZubrel32App(const CZubrel32App&) = delete;
    CZubrel32App& operator=(const CZubrel32App&) = delete;

    // Shows the main window modally and returns when it has ended: always 0 (FALSE), since the
    // run is over then. Needs a QApplication.
    int InitInstance();

private:
    const zubrel::DeviceLinkSettings settings_;
    // Destroyed in the opposite order: the session socket, then the discovery socket.
    zubrel::image::ImageState image_;
    zubrel::SystemDatagramSocket discoverySocket_;  // closed until a Program command probes
    zubrel::SystemStreamSocket sessionSocket_;      // closed until a Program command logs in
    QtFileChooser qtChooser_;
    FileChooser& chooser_;  // qtChooser_ unless one was given
};
