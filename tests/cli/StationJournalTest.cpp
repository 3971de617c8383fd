// What the station writes into systemd's journal, event by event: a line per finished unit, an
// operator's action, the record failing and written again, a port that goes GONE and comes
// back, and nothing for the changes the record keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/StationJournal.h"

namespace zubrel::cli {
namespace {

using station::Json;

Json Port(const std::string& port, const std::string& state, const std::string& text = "") {
    Json event = {{"event", "port"}, {"interface", port}, {"state", state}};
    if (!text.empty()) event["text"] = text;
    return event;
}

constexpr char kGoneText[] = "the port is not there (its adapter pulled?)";

TEST(StationJournalTest, aPortGoneAndBackIsSaidOnceEachAmongTheUnitsLines) {
    const std::vector<Json> events = {
        Port("eth0", "flashing"),
        Json{{"event", "unit-start"}, {"interface", "eth0"}},
        Json{{"event", "unit"},
             {"interface", "eth0"},
             {"mac", "02:00:5e:10:00:01"},
             {"outcome", "succeeded"}},
        Port("eth1", "gone", kGoneText),
        Port("eth1", "gone", kGoneText),
        Port("eth0", "passed"),
        Port("eth1", "waiting", "no link: plug the unit's cable"),
        Port("eth1", "waiting"),
        Port("eth1", "gone", kGoneText),
        Port("eth1", "waiting"),
        Json{{"event", "unit"},
             {"interface", "eth1"},
             {"mac", "02:00:5e:10:00:02"},
             {"outcome", "failed"},
             {"text", "Transfer error!!"}},
        Json{{"event", "warning"}, {"text", "5 units in a row refused the login"}},
        Json{{"event", "action"}, {"action", "retry"}, {"interface", "eth1"}, {"by", "api"}},
        Json{{"event", "action"}, {"action", "stop"}, {"by", "terminal"}, {"done", false}},
        Json{{"event", "action"},
             {"action", "serial"},
             {"interface", "eth1"},
             {"serial", "SN12"},
             {"by", "window"},
             {"done", false},
             {"text", "too short"}},
        Json{{"event", "unit"},
             {"interface", "eth0"},
             {"mac", "02:00:5e:10:00:03"},
             {"outcome", "succeeded"},
             {"check", "failed"},
             {"check_text", "exit status 3"}},
        Json{{"event", "record"}, {"state", "failing"}, {"text", "the disk is full"}, {"kept", 2}},
        Json{{"event", "record"}, {"state", "writing"}, {"text", "the record is written again"}},
    };
    StationJournal journal;
    std::vector<std::string> lines;
    for (const Json& event : events) {
        if (const std::optional<std::string> line = journal.LineFor(event)) lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "eth0 02:00:5e:10:00:01 succeeded",
                         std::string("<4>eth1 GONE: ") + kGoneText,
                         "eth1 back: no link: plug the unit's cable",
                         std::string("<4>eth1 GONE: ") + kGoneText,
                         "eth1 back",
                         "<4>eth1 02:00:5e:10:00:02 failed Transfer error!!",
                         "retry eth1 by api",
                         "stop by terminal (nothing to do)",
                         "serial eth1 SN12 by window (refused: too short)",
                         "<4>eth0 02:00:5e:10:00:03 succeeded; exit status 3",
                         "<4>the disk is full; 2 line(s) of it kept in memory",
                         "the record is written again",
                     }));
}

}  // namespace
}  // namespace zubrel::cli
