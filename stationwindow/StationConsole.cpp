// The station window's choices and its run.
#include "stationwindow/StationConsole.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "stationwindow/StationChoices.h"

namespace zubrel::stationwindow {

// Keeps the operator's choices, checks them, and carries one station run from start to end. Begin
// fills the choices from the command line and the remembered file; Start checks them, hands them
// to the host and holds the run it returns. Stop and RequestClose only ask that run to stop: it is
// released in Poll, which therefore has to be called repeatedly for the window to return to
// choosing or to close. Scanned lines go to the run as serials, aimed by the last label, the
// selected tile or a lone port.
StationConsole::StationConsole(StationHost& host, std::string choicesPath)
    : host_(host), choicesPath_(std::move(choicesPath)) {}

bool StationConsole::Begin(const StationArguments& arguments) {
    RefreshPorts();
    const RememberedChoices remembered = ReadChoices(choicesPath_);
    const std::string imagePath = arguments.image.empty() ? remembered.imagePath : arguments.image;
    if (!imagePath.empty()) ChooseImage(imagePath);
    ticked_.clear();
    // The two lists are not merged: one port named on the command line sets all the remembered
    // ones aside.
    for (const std::string& port :
         arguments.interfaces.empty() ? remembered.ports : arguments.interfaces) {
        SetTicked(port, true);
    }
    // Has to follow the loop above, because SetTicked clears this flag.
    shortcutPorts_ = arguments.start && !arguments.interfaces.empty();
    recordPath_ = arguments.record;
    serial_ = arguments.serial == "required"   ? station::SerialRule::Required
              : arguments.serial == "optional" ? station::SerialRule::Optional
                                               : station::SerialRule::Off;
    serialPattern_ = arguments.serialPattern;
    return arguments.start;
}

// Walks both names together, comparing runs of digits as numbers and everything else character by
// character. For "eth2" and "eth10" the letters match, then "2" has fewer digits than "10" and
// comes first.
bool NaturallyBefore(const std::string& one, const std::string& other) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < one.size() && j < other.size()) {
        // Numbers are compared only where both names have a digit; a digit against a letter is an
        // ordinary character comparison. The cast matters because isdigit is undefined for
        // negative char values.
        const bool digits = std::isdigit(static_cast<unsigned char>(one[i])) != 0 &&
                            std::isdigit(static_cast<unsigned char>(other[j])) != 0;
        if (!digits) {
            if (one[i] != other[j]) return one[i] < other[j];
            ++i;
            ++j;
            continue;
        }
        const std::size_t numberEnd = one.find_first_not_of("0123456789", i);
        const std::size_t otherEnd = other.find_first_not_of("0123456789", j);
        const std::string number =
            one.substr(i, numberEnd == std::string::npos ? std::string::npos : numberEnd - i);
        const std::string otherNumber =
            other.substr(j, otherEnd == std::string::npos ? std::string::npos : otherEnd - j);
        // Leading zeros are dropped so that length can stand for size. A run of zeros alone finds
        // no other digit, and min then turns npos into the length, leaving an empty string, the
        // smallest number.
        const std::string a = number.substr(std::min(number.find_first_not_of('0'), number.size()));
        const std::string b =
            otherNumber.substr(std::min(otherNumber.find_first_not_of('0'), otherNumber.size()));
        // Without leading zeros the longer number is the larger, and equal lengths compare as
        // text. Nothing is converted to an integer, so long digit runs cannot overflow.
        if (a.size() != b.size()) return a.size() < b.size();
        if (a != b) return a < b;
        // Each side advances by its own length, zeros included: "eth02" and "eth2" both end here,
        // and neither comes before the other.
        i += number.size();
        j += otherNumber.size();
    }
    // With all else equal the name that ends first comes first: "eth" before "eth0".
    return one.size() - i < other.size() - j;
}

void StationConsole::ChooseImage(const std::string& path) { image_ = host_.Inspect(path); }

std::vector<std::string> StationConsole::Ports() const {
    std::vector<std::string> ports = hostPorts_;
    for (const std::string& port : ticked_) {
        // Ticked ports the host lacks go after the sorted ones, in the order they were ticked.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

bool StationConsole::RefreshPorts() {
    std::vector<std::string> ports = host_.Ports();
    // In the order of their names, not of the system's list, where an adapter plugged back
    // comes last: "eth2" before "eth10", "Ethernet 2" before "Ethernet 10".
    std::sort(ports.begin(), ports.end(), NaturallyBefore);
    // Both lists are sorted, so the system merely listing the same ports in another order does not
    // count as a change.
    if (ports == hostPorts_) return false;
    hostPorts_ = std::move(ports);
    return true;
}

std::vector<std::string> StationConsole::MissingPorts() const {
    std::vector<std::string> missing;
    for (const std::string& port : ticked_) {
        if (std::find(hostPorts_.begin(), hostPorts_.end(), port) == hostPorts_.end()) {
            missing.push_back(port);
        }
    }
    return missing;
}

std::string StationConsole::PortLabel(const std::string& port) const {
    const bool here = std::find(hostPorts_.begin(), hostPorts_.end(), port) != hostPorts_.end();
    return here ? port : port + " (not here now)";
}

bool StationConsole::Ticked(const std::string& port) const {
    return std::find(ticked_.begin(), ticked_.end(), port) != ticked_.end();
}

void StationConsole::SetTicked(const std::string& port, bool ticked) {
    // Any call, even one that changes no tick, makes the choice the operator's own, so the next
    // start is remembered with its ports.
    shortcutPorts_ = false;
    if (ticked && !Ticked(port)) ticked_.push_back(port);
    if (!ticked) ticked_.erase(std::remove(ticked_.begin(), ticked_.end(), port), ticked_.end());
}

std::string StationConsole::StartProblem() const {
    if (image_.path.empty()) return "Choose the image to flash";
    if (!image_.problem.empty()) return image_.name + ": " + image_.problem;
    if (ticked_.empty()) return "Tick the ports to watch, one unit behind each";
    // Judged by the list from the last RefreshPorts; the host is not asked again here.
    const std::vector<std::string> missing = MissingPorts();
    if (!missing.empty()) {
        std::string names;
        for (const std::string& port : missing) names += (names.empty() ? "" : ", ") + port;
        return missing.size() == 1
                   ? names + " is not here now: plug its adapter in, or untick it"
                   : names + " are not here now: plug their adapters in, or untick them";
    }
    return {};
}

bool StationConsole::Start() {
    // Problem() is left alone here. Once closing has been asked for during a run, no further start
    // is accepted.
    if (run_ || closing_) return false;
    // The flag is used up even if this start fails, so a later try with the same ticks counts as
    // the operator's and its ports are remembered.
    const bool shortcutPorts = std::exchange(shortcutPorts_, false);
    problem_ = StartProblem();
    if (!problem_.empty()) return false;
    std::vector<std::string> ports;
    // The tiles follow the host's order of its ports, not the order of the ticks.
    for (const std::string& port : Ports()) {
        if (Ticked(port)) ports.push_back(port);
    }
    // A label or tile from the previous run must not direct the first serial of this one.
    labelled_.clear();
    selected_.clear();
    run_ = host_.Start({image_.path, ports, recordPath_, serial_, serialPattern_}, problem_);
    if (!run_) return false;
    // The ports a shortcut names are its own: the window goes on offering the operator's.
    WriteChoices(choicesPath_,
                 {image_.path, shortcutPorts ? ReadChoices(choicesPath_).ports : ports});
    return true;
}

void StationConsole::Stop() {
    if (run_) run_->Act(station::StationAction::Stop("window"));
}

bool StationConsole::RequestClose() {
    if (!run_) return true;
    closing_ = true;
    // run_ stays set after the request, so the window goes on showing the run until Poll finds it
    // ended.
    run_->Act(station::StationAction::Stop("window"));
    return false;
}

std::string StationConsole::Scanned(const std::string& line) {
    constexpr char kLabel[] = "PORT:";
    std::string text = line;
    // A line of blanks finds nothing to keep, and erasing up to npos empties it. The next line
    // then computes npos + 1, which is 0, and erases nothing.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    if (text.empty() || !run_) return {};
    const station::StationSnapshot snapshot = run_->Snapshot();
    const auto known = [&](const std::string& port) {
        return std::any_of(snapshot.ports.begin(), snapshot.ports.end(),
                           [&](const station::PortSnapshot& one) { return one.port == port; });
    };
    if (text.rfind(kLabel, 0) == 0) {
        // sizeof counts the terminating null, hence the minus 1: "PORT:eth2" is cut after 5
        // characters, leaving "eth2".
        const std::string port = text.substr(sizeof kLabel - 1);
        // An unknown label returns before labelled_ is touched, so a label scanned earlier still
        // holds.
        if (!known(port)) return port + ": no such port at this station";
        labelled_ = port;
        return port + ": scan the unit's serial";
    }
    std::string port = !labelled_.empty() ? labelled_ : selected_;
    if (port.empty() && snapshot.ports.size() == 1) port = snapshot.ports.front().port;
    if (port.empty()) return "scan the port's label (PORT:NAME) first, or select its tile";
    // A label serves one serial only and is cleared before the outcome is known, so after a
    // refusal it has to be scanned again. The selected tile stays selected.
    labelled_.clear();
    const station::ActionResult result =
        run_->Act(station::StationAction::Serial(port, text, "window"));
    return port + ": " + (result.done ? "serial " + text + " taken" : result.text);
}

StationConsole::Tick StationConsole::Poll() {
    if (!run_) return closing_ ? Tick::Close : Tick::Idle;
    if (!run_->Ended()) return Tick::Running;
    // The counts, the record's path and its failure are all read from the run, so the message has
    // to be complete before the reset below.
    const station::StationSnapshot last = run_->Snapshot();
    problem_ = "Stopped after " + std::to_string(last.passed) + " passed and " +
               std::to_string(last.failed) + " failed; the record is " + run_->RecordPath();
    if (run_->RecordFailed()) {
        problem_ += "; " + std::to_string(last.recordLinesKept) +
                    " line(s) of it could not be written and are lost (" + last.recordProblem + ")";
    }
    run_.reset();
    // Ended is reported once: with run_ gone, the next call gives Idle. A pending close takes
    // precedence over it.
    return closing_ ? Tick::Close : Tick::Ended;
}

}  // namespace zubrel::stationwindow
