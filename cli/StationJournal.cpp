// A port's state changes reach the journal only at GONE and back: waiting, flashing and the
// outcomes are the units' own lines.
#include "cli/StationJournal.h"

#include <cstdio>

#include "stationweb/StationDocuments.h"

namespace zubrel::cli {

namespace {

std::string UnitLine(const station::Json& unit) {
    const std::string outcome = unit.value("outcome", "");
    const bool checkFailed = unit.contains("check") && unit["check"] != "passed";
    std::string line = outcome == "succeeded" && !checkFailed ? "" : "<4>";
    line += unit.value("interface", "") + " " + unit.value("mac", "-") + " " + outcome;
    if (const std::optional<double> seconds = stationweb::UnitLineSeconds(unit)) {
        char text[32];
        std::snprintf(text, sizeof text, " %.1f s", *seconds);
        line += text;
    }
    if (outcome != "succeeded" && !unit.value("text", "").empty()) {
        line += " " + unit.value("text", "");
    }
    if (checkFailed) line += "; " + unit.value("check_text", "line check failed");
    return line;
}

// An operator's action: "retry eth2 by terminal", "stop by api", "serial eth1 SN123 by window".
std::string ActionLine(const station::Json& action) {
    std::string line = action.value("action", "");
    if (action.contains("interface")) line += " " + action.value("interface", "");
    if (action.contains("serial")) line += " " + action.value("serial", "");
    line += " by " + action.value("by", "");
    if (!action.value("done", true)) {
        line += action.contains("text") ? " (refused: " + action.value("text", "") + ")"
                                        : " (nothing to do)";
    }
    return line;
}

// The record failing, at the journal's warning priority, and written again.
std::string RecordLine(const station::Json& change) {
    if (change.value("state", "") != "failing") return change.value("text", "");
    return "<4>" + change.value("text", "") + "; " + std::to_string(change.value("kept", 0)) +
           " line(s) of it kept in memory";
}

}  // namespace

std::optional<std::string> StationJournal::LineFor(const station::Json& event) {
    const std::string kind = event.value("event", "");
    if (kind == "unit") return UnitLine(event);
    if (kind == "action") return ActionLine(event);
    if (kind == "record") return RecordLine(event);
    if (kind != "port") return std::nullopt;
    const std::string port = event.value("interface", "");
    const std::string text = event.value("text", "");
    if (event.value("state", "") == "gone") {
        if (!gone_.insert(port).second) return std::nullopt;
        return "<4>" + port + " GONE" + (text.empty() ? "" : ": " + text);
    }
    if (gone_.erase(port) == 0) return std::nullopt;
    return port + " back" + (text.empty() ? "" : ": " + text);
}

}  // namespace zubrel::cli
