// zubrel32-flash: list devices, inspect an image, program one device or many.
#include "cli/FlashCommandLine.h"

int main(int argc, char** argv) { return zubrel::cli::RunFlashCommandLine(argc, argv); }
