// The station's lines for systemd's journal: a line per finished unit ("eth0 02:00:5e:10:00:01
// succeeded 3.4 s", the device's text when it failed, the line's check when it failed), an
// operator's action ("retry eth2 by terminal"), the record failing and written again, and a port
// that goes GONE and comes back; a failure, a failing record and a port gone at the journal's
// warning priority ("<4>").
#pragma once

#include <optional>
#include <set>
#include <string>

#include "station/UnitRecord.h"

namespace zubrel::cli {

class StationJournal {
public:
    // The journal's line for one of the station's events, in the order they come; none for the
    // events it leaves to the record (a unit's start, a port's other changes).
    std::optional<std::string> LineFor(const station::Json& event);

private:
    std::set<std::string> gone_;
};

}  // namespace zubrel::cli
