// The application: the image, the two sockets and the file chooser that live for the whole run,
// and the start-up that shows the main window.
#pragma once

#include "QtFileChooser.h"
#include "devicelink/BsdSockets.h"
#include "image/ImageState.h"

class CZubrel32App {
public:
    CZubrel32App() = default;
    CZubrel32App(const CZubrel32App&) = delete;
    CZubrel32App& operator=(const CZubrel32App&) = delete;

    // Shows the main window modally and returns when it has ended: always 0 (FALSE), since the
    // run is over then. Needs a QApplication.
    int InitInstance();

private:
    // Destroyed in the opposite order: the session socket, then the discovery socket.
    zubrel::image::ImageState image_;
    zubrel::BsdDatagramSocket discoverySocket_;  // closed until a Program command probes
    zubrel::BsdStreamSocket sessionSocket_;      // closed until a Program command logs in
    QtFileChooser chooser_;
};
