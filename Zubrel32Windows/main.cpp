// zubrel32.exe: a window program; the command line is not read.
#include <windows.h>

#include "CZubrel32App.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CZubrel32App zubrel32;
    return zubrel32.InitInstance();
}
