// Zubrel32: the command line is not read; Qt sees only the program's name.
#include <QApplication>

#include "CZubrel32App.h"

int main(int /*argc*/, char** argv) {
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    CZubrel32App zubrel32;
    zubrel32.InitInstance();
    return 0;
}
