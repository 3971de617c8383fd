// zubrel32-flash: list devices, inspect an image, program one device or many.
#include <string>
#include <vector>

#include "cli/FlashCommandLine.h"
#include "cli/Terminal.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments = zubrel::cli::PrepareConsole(argc, argv);
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return zubrel::cli::RunFlashCommandLine(static_cast<int>(arguments.size()), pointers.data());
}
