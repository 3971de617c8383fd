// Placeholder until the device link lands.
#include "ProgramCommand.h"

namespace zubrel {

void RunProgramCommand(const ProgramContext& context) {
    context.window.SetFieldText(IDC_STATUS, "No device detected!!");
}

}  // namespace zubrel
