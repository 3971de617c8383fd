// The station benchmark's parts beyond the 8-port figures (ManyUnits.cpp); each prints its
// figures and returns the program's exit status.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace zubrel::bench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A record or event time, "2026-05-01T06:00:00.123Z", as seconds since the epoch; -1 for
// another text.
double EpochSeconds(const std::string& time);

// 32 ports, 32 units at once (--units 32) against one alone (--units 1), `runs` pairs.
int ThirtyTwoUnits(int runs);
// The CPU the station takes waiting on 32 empty ports, over `seconds`.
int ThirtyTwoIdle(double seconds);
// From a port's change to the page's status frame showing it, over `units` units on 8 ports:
// read by a Python client of the event stream, or drawn by the page in headless chromium.
int PageLatency(int units, bool browser);
// The service's resident memory while `units` units pass, one after another on 32 ports.
int MemoryOverUnits(int units);
// 12 ports for `minutes`, half of it with CAP_NET_RAW and half without, units coming and going
// as a line has them; every record line held against what the units themselves received.
// `program` is the zubrel32-flash soaked.
int Soak(double minutes, int ports, const std::string& program);
// From a unit's plug to its session's login, for units that ask for the host's address and units
// that never ask, with and without CAP_NET_RAW, each station run `seconds` long; beside the same
// of the engine `before` (a zubrel32-flash built from an earlier commit) when given.
int PlugToSession(int seconds, const std::string& before);

}  // namespace zubrel::bench
