// The station's config file (station --config): the names it may hold, and its reading into
// settings, each with the line it stands on, so that every mistake names the file and the line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zubrel::cli {

// What a setting's value is, as TOML writes it.
enum class ConfigValue {
    Text,    // a string: image = "/srv/firmware/line3.BIN"
    Texts,   // a string or a list of them, interface = ["enp1s0", "enp2s0"], or the name repeated
    Number,  // a number, which its option's own rule checks
    Switch,  // true or false
};

struct ConfigName {
    const char* name;  // the station's option without its dashes; "image" for IMAGE
    ConfigValue value;
};

// Every name a station's config file may hold, in the order the help and the guides list them:
// a new option of the station command is one line here.
inline constexpr ConfigName kStationConfigNames[] = {
    {"image", ConfigValue::Text},
    {"interface", ConfigValue::Texts},
    {"record", ConfigValue::Text},
    {"units", ConfigValue::Number},
    {"timeout", ConfigValue::Number},
    {"password-file", ConfigValue::Text},
    {"json", ConfigValue::Switch},
    {"listen", ConfigValue::Text},
    {"control-token-file", ConfigValue::Text},
    {"wait-for-ports", ConfigValue::Switch},
    {"image-sha256", ConfigValue::Text},
    {"after-unit", ConfigValue::Text},
    {"after-unit-timeout", ConfigValue::Number},
    {"record-required", ConfigValue::Switch},
    {"passed-lookback-days", ConfigValue::Number},
    {"serial", ConfigValue::Text},
    {"serial-pattern", ConfigValue::Text},
};

// "image, interface, ..., wait-for-ports": the names as the help lists them.
std::string StationConfigNameList();

// A config file may be this long; a station's is a few lines.
constexpr std::size_t kLongestStationConfig = std::size_t{64} * 1024;

// One value of a setting and the line it was read from.
struct ConfigValueText {
    std::string text;  // as the command line would give it: a switch that is on is "true"
    int line = 0;
};

struct ConfigSetting {
    std::string name;
    std::vector<ConfigValueText> values;  // a switch that is off has none
};

struct StationConfigReading {
    std::vector<ConfigSetting> settings;  // in the order of the file's lines
    std::string problem;                  // "PATH:LINE: why", or "the config file PATH ..."
};

// The file at `path`, read as the password file is (a regular file of at most
// kLongestStationConfig bytes, refused at once when it is a FIFO, a device or a folder) and
// refused when others may change it. It is TOML, and the INI form that earlier stations read is
// kept: a value without quotes (record = /var/lib/zubrel32/line3.jsonl) is that text, and a
// list's name may be repeated, a line per value. A name not in kStationConfigNames, a section
// besides [station], a value of the wrong kind, a name set twice, an unclosed quote or list:
// each is a problem that names the line.
StationConfigReading ReadStationConfig(const std::string& path);

// "PATH:LINE: why", as compilers name a line.
std::string ConfigLineProblem(const std::string& path, int line, const std::string& why);

}  // namespace zubrel::cli
