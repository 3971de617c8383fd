// Windows filters no answer by the route back to its sender: nothing to say.
#include "devicelink/ReversePathFilter.h"

namespace zubrel {

std::vector<std::string> ReversePathNotes(const std::vector<BroadcastInterface>& /*probed*/) {
    return {};
}

}  // namespace zubrel
