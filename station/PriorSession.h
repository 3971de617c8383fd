// A unit's last session with one image, as this run or the record has it.
#pragma once

#include <string>

namespace zubrel::station {

struct PriorSession {
    std::string outcome;  // "succeeded" or "failed"
    std::string text;     // the device's text of a failure
    std::string port;     // the interface it went through
    std::string ended;    // when, UTC: "2027-01-04T22:31:07.120Z"; empty where not known
};

}  // namespace zubrel::station
