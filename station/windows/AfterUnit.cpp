// The after-unit command is not run on Windows: a station there refuses to start with one.
#include "station/AfterUnit.h"

namespace zubrel::station {

std::string WhyNotRunnable(const AfterUnitCommand&) {
    return "an after-unit command is not run by the station on Windows";
}

CheckEnd RunAfterUnit(const AfterUnitCommand& command, const Environment&, const std::string&,
                      const std::string&, const std::function<bool()>&) {
    CheckEnd end;
    end.why = WhyNotRunnable(command);
    return end;
}

}  // namespace zubrel::station
