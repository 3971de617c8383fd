// The station benchmark's parts beyond the 8-port figures (ManyUnits.cpp); each prints its
// figures and returns the program's exit status.
#pragma once

#include <algorithm>
#include <vector>

namespace zubrel::bench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// 32 ports, 32 units at once (--units 32) against one alone (--units 1), `runs` pairs.
int ThirtyTwoUnits(int runs);
// The CPU the station takes waiting on 32 empty ports, over `seconds`.
int ThirtyTwoIdle(double seconds);
// From a port's change to the page's status frame showing it, over `units` units on 8 ports:
// read by a Python client of the event stream, or drawn by the page in headless chromium.
int PageLatency(int units, bool browser);
// The service's resident memory while `units` units pass, one after another on 32 ports.
int MemoryOverUnits(int units);

}  // namespace zubrel::bench
