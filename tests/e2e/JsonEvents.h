// zubrel32-flash's JSON Lines as the end-to-end tests read them: one object per line, each with
// its "event", lines ending in LF alone on every platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedRun.h"

namespace zubrel::e2e {

using Json = nlohmann::json;
using Events = std::vector<Json>;

// Every line of a --json run's standard output must be one object with an "event" name: a
// script reads one object per line and never has to filter anything out.
inline Events JsonLines(const CapturedRun& run) {
    Events events;
    for (const CapturedRun::Line& line : run.lines) {
        const Json event = Json::parse(line.text, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event") && event["event"].is_string())
            << "not a JSON event line on standard output: \"" << line.text << "\"";
        if (event.is_object()) events.push_back(event);
    }
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "a CR on standard output";
    EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << "a last line without its end";
    return events;
}

// The events about one device, in the order they were printed.
inline Events EventsFor(const Events& events, const std::string& address) {
    Events mine;
    std::copy_if(events.begin(), events.end(), std::back_inserter(mine),
                 [&](const Json& event) { return event.value("address", "") == address; });
    return mine;
}

inline std::vector<std::string> Names(const Events& events) {
    std::vector<std::string> names;
    for (const Json& event : events) names.push_back(event["event"].get<std::string>());
    return names;
}

}  // namespace zubrel::e2e
