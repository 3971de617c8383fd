// The config file is parsed by toml++, which says where it stopped; a pass over the lines before
// it keeps the INI form (values without quotes, a list's name repeated) and names the slips a
// TOML parser would only find lines later (a list or a quote left open).
#include "cli/StationConfigFile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "devicelink/LoginPassword.h"
#include "devicelink/PasswordFile.h"

namespace zubrel::cli {

namespace {

// Exact and case-sensitive. The result points into the static table, so it stays valid; null means
// the name is no setting.
const ConfigName* FindName(const std::string& name) {
    const auto found = std::find_if(std::begin(kStationConfigNames), std::end(kStationConfigNames),
                                    [&](const ConfigName& known) { return name == known.name; });
    return found == std::end(kStationConfigNames) ? nullptr : &*found;
}

std::string UnknownName(const std::string& name) {
    // Undoes the two usual slips, underscores and capitals: After_Unit is tried as after-unit, and
    // the hint appears if that is a setting.
    std::string near = name;
    std::replace(near.begin(), near.end(), '_', '-');
    std::transform(near.begin(), near.end(), near.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string why = "unknown setting \"" + name + "\"";
    if (near != name && FindName(near) != nullptr) why += " (did you mean \"" + near + "\"?)";
    return why + "; the settings are " + StationConfigNameList();
}

// The first problem of a file, by its line.
struct LineProblem {
    // Lines count from 1, so 0 can stand for "no problem yet".
    int line = 0;
    std::string why;
    bool Found() const { return line > 0; }
    // The earliest line wins, whatever the order of the calls, and on a tie the first reason
    // stays: Keep at 9, then 4, then 4 again leaves the second call's text.
    void Keep(int atLine, std::string reason) {
        if (!Found() || atLine < line) *this = {atLine, std::move(reason)};
    }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The cast matters: isalnum is undefined for a negative char, which a byte of a UTF-8 letter can
// be.
bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// "name = value" with a bare name; nothing for any other line.
struct KeyLine {
    std::string name;
    std::size_t valueStart = 0;  // in the line
};
// For `  port = "a"` this gives the name port and valueStart 9. A missing value gives the line's
// length. Quoted and dotted names do not match; such lines go to toml++ as they stand.
std::optional<KeyLine> AsKeyLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t nameStart = i;
    while (i < line.size() && IsNameCharacter(line[i])) ++i;
    if (i == nameStart) return std::nullopt;
    const std::size_t nameEnd = i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] != '=') return std::nullopt;
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    return KeyLine{std::string(line.substr(nameStart, nameEnd - nameStart)), i};
}

// Where the string that opens `text` ends (one past its closing quote); npos when it is not
// closed on this line.
std::size_t StringEnd(std::string_view text) {
    // `text` must not be empty. A backslash escapes in double quotes only, as in TOML: for `"a\"b"
    // x` the result is 6, while in single quotes a backslash is an ordinary character.
    const char quote = text.front();
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// How many more '[' than ']' the line holds outside its strings and its comment.
int ListDepthChange(std::string_view text) {
    // `["a]", [` gives 2, since the bracket inside the string does not count, and `] # [` gives
    // -1.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') break;
        if (c == '"' || c == '\'') {
            const std::size_t end = StringEnd(text.substr(i));
            if (end == std::string_view::npos) break;
            // Lands on the closing quote; the loop's own step then moves past it.
            i += end - 1;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        }
    }
    return depth;
}

// Tried as the value of a document of its own, so toml++ itself decides: 30, true and "a" pass,
// while enp1s0 does not, nor does 08, because TOML allows no leading zero.
bool IsTomlValue(std::string_view value) {
    try {
        const toml::table probe = toml::parse("value = " + std::string(value));
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

std::string QuotedForToml(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // These two characters would end the string or start an escape: a\b becomes "a\\b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The INI form's list: names apart by commas or blanks (interface = enp1s0, enp2s0).
std::string BareListAsToml(std::string_view bare) {
    // `enp1s0, enp2s0` becomes `["enp1s0", "enp2s0"]`. The comma and the blank after it enclose an
    // empty piece, which is skipped; a lone comma gives `[]`, refused later as an empty list.
    std::string list;
    std::size_t start = 0;
    while (start < bare.size()) {
        // At the last name the search finds nothing and the minimum gives the text's end; `start`
        // then passes the end and the loop stops.
        const std::size_t end = std::min(bare.find_first_of(", \t", start), bare.size());
        if (end > start) {
            list += (list.empty() ? "" : ", ") + QuotedForToml(bare.substr(start, end - start));
        }
        start = end + 1;
    }
    return "[" + list + "]";
}

// A repeated list name's later line, taken out of the text and read on its own.
struct RepeatedLine {
    std::string name;
    std::string value;  // as TOML
    int line = 0;
};

// The file's text as TOML, line for line (a line taken out is left empty), with what the lines
// alone show wrong.
struct TomlText {
    // When `problem` made the pass stop early, this ends before the line it stopped at, so it may
    // parse well and still be incomplete.
    std::string text;
    std::vector<RepeatedLine> repeated;
    LineProblem problem;
};

// Each line is judged by what is open above it: first a multi-line string, then a list, and only
// then as a comment, a section or a setting. Testing in another order would take text inside a
// string or a list for settings.
TomlText AsTomlText(const std::string& file) {
    TomlText toml;
    std::string section;
    // The newline between the two parts cannot occur in either, as both come from single lines, so
    // different pairs cannot run together into one key.
    std::map<std::string, int> firstLine;  // section and name
    int openList = 0;                      // the line a list that is not closed yet began on
    std::string openListName;
    int listDepth = 0;
    std::string multilineQuote;  // """ or ''' while a multi-line string runs
    std::istringstream lines(file);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // getline leaves the \r of a Windows line end in place; without this it would travel on
        // into the text and the values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view trimmed = Trimmed(line);
        // Every route through the loop that goes on adds exactly one line to the text, so a line
        // number from toml++ is also the file's.
        const auto keep = [&] { toml.text += line + "\n"; };
        if (!multilineQuote.empty()) {
            // Lines inside the string are copied untouched, even ones that look like `name =
            // value`, until one holds the closing quotes.
            if (line.find(multilineQuote) != std::string::npos) multilineQuote.clear();
            keep();
            continue;
        }
        const std::optional<KeyLine> key = AsKeyLine(line);
        if (listDepth > 0) {
            if (key) {
                toml.problem.Keep(openList, "the list of \"" + openListName +
                                                "\" is not closed before line " +
                                                std::to_string(number) + ": end it with ]");
                break;
            }
            listDepth += ListDepthChange(line);
            keep();
            continue;
        }
        if (trimmed.empty() || trimmed.front() == '#' || !key) {
            // `[ station ]` sets the section to station. Without a closing bracket the rest of the
            // line is taken, and the parser then refuses that line. A `[[` header leaves the
            // section unchanged.
            if (!trimmed.empty() && trimmed.front() == '[' && trimmed.rfind("[[", 0) != 0) {
                const std::size_t close = trimmed.find(']');
                section = std::string(Trimmed(trimmed.substr(1, close - 1)));
            }
            keep();
            continue;
        }
        std::string_view value = std::string_view(line).substr(key->valueStart);
        std::string tomlValue;
        bool opensLines = false;
        // Must come before the single-quote case, which would read the first two of the three
        // quotes as a complete empty string.
        if (value.rfind("\"\"\"", 0) == 0 || value.rfind("'''", 0) == 0) {
            const std::string quote(value.substr(0, 3));
            // The search starts after the opening three, which would otherwise be found as their
            // own end.
            if (value.find(quote, 3) == std::string_view::npos) {
                multilineQuote = quote;
                opensLines = true;
            }
            tomlValue = std::string(value);
        } else if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            if (StringEnd(value) == std::string_view::npos) {
                toml.problem.Keep(number, "the quote that begins the value of \"" + key->name +
                                              "\" is not closed: end the value with " +
                                              value.front());
                break;
            }
            tomlValue = std::string(value);
        } else if (!value.empty() && value.front() == '[') {
            // A list that closes on its own line gives 0, and the next line is read as a setting
            // again.
            listDepth = ListDepthChange(value);
            if (listDepth > 0) {
                openList = number;
                openListName = key->name;
                opensLines = true;
            }
            tomlValue = std::string(value);
        } else {
            // A bare value is the INI form's text, up to a comment.
            std::size_t comment = value.find(" #");
            // A # needs a blank before it to begin a comment here: `a#b` is the value a#b, `a #b`
            // is the value a.
            if (comment == std::string_view::npos) comment = value.find("\t#");
            const std::string_view bare = Trimmed(value.substr(0, comment));
            const std::string_view rest =
                comment == std::string_view::npos ? std::string_view() : value.substr(comment);
            const ConfigName* known = FindName(key->name);
            // Real TOML values keep their kind and are not quoted, so 30 remains a number. An
            // empty value is passed on as it is, for the parser to refuse.
            if (bare.empty() || IsTomlValue(bare)) {
                tomlValue = std::string(value);
            } else if (known != nullptr && known->value == ConfigValue::Texts) {
                // The comment is put back after the new value: `enp1s0 # left` becomes `["enp1s0"]
                // # left`.
                tomlValue = BareListAsToml(bare) + std::string(rest);
            } else {
                // Unknown names are quoted too, so the text still parses and the name gets the
                // message about unknown settings instead of a syntax error.
                tomlValue = QuotedForToml(bare) + std::string(rest);
            }
        }
        // When the key is there already, emplace changes nothing and `first` still points at the
        // earlier line, which the message names.
        const auto [first, isNew] = firstLine.emplace(section + "\n" + key->name, number);
        if (!isNew) {
            const ConfigName* known = FindName(key->name);
            // Only names that take lists may repeat. A repeat whose value runs over several lines
            // is refused, because taking out its first line would leave the others behind without
            // a name.
            if (known == nullptr || known->value != ConfigValue::Texts || opensLines) {
                toml.problem.Keep(number, "\"" + key->name + "\" is set twice: first on line " +
                                              std::to_string(first->second) + "; give it once");
                break;
            }
            toml.repeated.push_back({key->name, tomlValue, number});
            // The empty line holds the place of the one taken out, keeping the numbers below it
            // right.
            toml.text += "\n";
            continue;
        }
        toml.text += line.substr(0, key->valueStart) + tomlValue + "\n";
    }
    // The list was still open when the pass ended. If it stopped at a setting inside the list, the
    // problem already has this line, and by the tie rule of Keep the fuller message stays.
    if (listDepth > 0) {
        toml.problem.Keep(openList,
                          "the list of \"" + openListName + "\" is not closed: end it with ]");
    }
    return toml;
}

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// For messages: text in quotes, other values as toml++ prints them, so that "5" and 5 can be told
// apart.
std::string Shown(const toml::node& node) {
    if (const auto* string = node.as_string()) return "\"" + string->get() + "\"";
    std::ostringstream text;
    node.visit([&text](const auto& value) { text << value; });
    return text.str();
}

// The node must be an integer, a float or a string, which ValueTexts checks beforehand; for
// anything else the float pointer would be null. A string passes as it is, without a check that it
// holds a number.
std::string NumberText(const toml::node& node) {
    if (const auto* whole = node.as_integer()) return std::to_string(whole->get());
    if (const auto* string = node.as_string()) return string->get();
    std::array<char, 64> digits{};
    const double value = node.as_floating_point()->get();
    // Writes the shortest digits that read back to the same value, so 0.1 stays 0.1; 64 characters
    // are ample for that.
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return std::string(digits.data(), written.ptr);
}

// true or false; the INI form's words for them (yes, on, 1; no, off, 0) read as before.
std::optional<bool> SwitchValue(const toml::node& node) {
    if (const auto* truth = node.as_boolean()) return truth->get();
    // Clearing the lowest bit leaves zero for 0 and 1 alone: 2 leaves 2 and -1 leaves -2, and both
    // are refused.
    if (const auto* whole = node.as_integer(); whole != nullptr && (whole->get() & ~1) == 0) {
        return whole->get() == 1;
    }
    if (const auto* word = node.as_string()) {
        std::string lower = word->get();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "yes" || lower == "on") return true;
        if (lower == "no" || lower == "off") return false;
    }
    return std::nullopt;
}

// The value texts of a setting, into `values`; false, with why in `problem`, when its node is not
// of the kind its name takes.
bool ValueTexts(const ConfigName& name, const toml::node& node, int line,
                std::vector<ConfigValueText>& values, LineProblem& problem) {
    const std::string named = std::string(name.name) + ": ";
    // Its result is false in every case, so a branch can note the reason and leave in one
    // statement.
    const auto refused = [&](int atLine, const std::string& why) {
        problem.Keep(atLine, named + why);
        return false;
    };
    switch (name.value) {
        case ConfigValue::Text:
            if (!node.is_string()) {
                return refused(line, Shown(node) + " is not text: put it in quotes");
            }
            values.push_back({node.as_string()->get(), line});
            return true;
        case ConfigValue::Texts: {
            // One name in quotes counts as a list of one.
            if (node.is_string()) {
                values.push_back({node.as_string()->get(), line});
                return true;
            }
            const toml::array* list = node.as_array();
            if (list == nullptr) {
                return refused(line, Shown(node) + " is not a name in quotes nor a list of them");
            }
            if (list->empty()) return refused(line, "the list is empty");
            for (const toml::node& item : *list) {
                if (!item.is_string()) {
                    return refused(LineOf(item), Shown(item) + " is not a name in quotes");
                }
                values.push_back({item.as_string()->get(), LineOf(item)});
            }
            return true;
        }
        case ConfigValue::Number:
            if (!node.is_integer() && !node.is_floating_point() && !node.is_string()) {
                return refused(line, Shown(node) + " is not a number");
            }
            values.push_back({NumberText(node), line});
            return true;
        case ConfigValue::Switch: {
            const std::optional<bool> on = SwitchValue(node);
            if (!on) return refused(line, Shown(node) + " is not true or false");
            // A switch turned off is a valid setting with no value texts, which is different from
            // a refusal.
            if (*on) values.push_back({"true", line});
            return true;
        }
    }
    return true;
}

// Every problem goes into one LineProblem, so the checks can run in any order and the file's
// earliest mistake is still the one told.
class SettingsCollector {
public:
    void Add(const std::string& name, const toml::node& node, int line) {
        const ConfigName* known = FindName(name);
        if (known == nullptr) {
            problem_.Keep(line, UnknownName(name));
            return;
        }
        // Catches a name given both at the top and under [station]. Neither earlier pass objects
        // to that, as the two stand in different tables.
        if (const auto earlier = lines_.find(name); earlier != lines_.end()) {
            const auto [first, second] = std::minmax(earlier->second, line);
            problem_.Keep(second, "\"" + name + "\" is set twice: first on line " +
                                      std::to_string(first) + "; give it once");
            return;
        }
        // Noted before the value is checked, so a setting whose value is refused still counts as
        // given.
        lines_.emplace(name, line);
        ConfigSetting setting{name, {}};
        if (!ValueTexts(*known, node, line, setting.values, problem_)) return;
        settings_.emplace_back(line, std::move(setting));
    }

    void AddRepeated(const RepeatedLine& repeated) {
        // Safe to dereference because AsTomlText puts a line aside only after finding its name in
        // the table.
        const ConfigName& known = *FindName(repeated.name);
        try {
            const toml::table alone = toml::parse("value = " + repeated.value);
            std::vector<ConfigValueText> values;
            // A problem of its own, because its line would be that of the one-line document; the
            // reason is then kept under the file's line.
            LineProblem problem;
            if (!ValueTexts(known, *alone.get("value"), repeated.line, values, problem)) {
                problem_.Keep(repeated.line, problem.why);
                return;
            }
            // Replaces the line of the small document, 1, by the real one.
            for (ConfigValueText& value : values) value.line = repeated.line;
            const auto setting =
                std::find_if(settings_.begin(), settings_.end(),
                             [&](const auto& kept) { return kept.second.name == repeated.name; });
            if (setting == settings_.end()) return;  // its first line was refused
            auto& into = setting->second.values;
            // Appended in file order, so `interface = a` followed by `interface = b` reads like
            // the list a, b.
            into.insert(into.end(), values.begin(), values.end());
        } catch (const toml::parse_error& error) {
            problem_.Keep(repeated.line, std::string(error.description()));
        }
    }

    // Hands out a reference so that ReadStationConfig adds its own findings to the same place.
    LineProblem& problem() { return problem_; }

    std::vector<ConfigSetting> Settings() {
        // toml++ keeps a table's keys sorted by name; this brings back the order of the file.
        std::stable_sort(settings_.begin(), settings_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ConfigSetting> settings;
        // The settings are moved out, so a second call would find them emptied.
        for (auto& [line, setting] : settings_) settings.push_back(std::move(setting));
        return settings;
    }

private:
    std::vector<std::pair<int, ConfigSetting>> settings_;
    // The line of each known name seen, refused ones included, unlike `settings_`.
    std::map<std::string, int> lines_;
    LineProblem problem_;
};

}  // namespace

std::string StationConfigNameList() {
    std::string list;
    for (const ConfigName& name : kStationConfigNames) {
        list += (list.empty() ? "" : ", ") + std::string(name.name);
    }
    return list;
}

std::string ConfigLineProblem(const std::string& path, int line, const std::string& why) {
    return path + ":" + std::to_string(line) + ": " + why;
}

// The result has either settings or a problem text, not both. Reading, the check of who may change
// the file, the pass over the lines, the parse and the checks by name follow in that order, and
// each may end it.
StationConfigReading ReadStationConfig(const std::string& path) {
    const std::string cannot = "the config file " + path + " cannot be used: ";
    const SettingFileReading reading = ReadSettingFile(path, kLongestStationConfig, true);
    if (!reading.file) return {{}, cannot + reading.problem};
    // Asked before the content is looked at: a file that others may change is refused whatever it
    // says.
    if (std::string others = OthersMayChangeFile(path, reading.file->permissions);
        !others.empty()) {
        return {{}, cannot + others};
    }
    const std::string file(reading.file->bytes.begin(), reading.file->bytes.end());
    TomlText toml = AsTomlText(file);
    SettingsCollector collector;
    // A reference to the collector's own problem, so what is kept here and what Add finds compete
    // for the same earliest line.
    LineProblem& problem = collector.problem();
    problem = toml.problem;
    toml::table table;
    try {
        table = toml::parse(toml.text);
    } catch (const toml::parse_error& error) {
        // Past the lines' own problem the text was not given whole; a parse error before it
        // comes first.
        problem.Keep(static_cast<int>(error.source().begin.line), std::string(error.description()));
        // `problem` has a line here in any case: the one found earlier in the file, be it the
        // parser's or that of the pass over the lines.
        return {{}, ConfigLineProblem(path, problem.line, problem.why)};
    }
    // Needed although the parse succeeded: a text cut off at the first problem can be valid TOML,
    // and its settings would be incomplete.
    if (problem.Found()) return {{}, ConfigLineProblem(path, problem.line, problem.why)};
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        // One level down is as far as it goes: a table inside [station] reaches Add as an ordinary
        // name and is refused there if it is no setting. `station = 5` is no table and takes the
        // last branch.
        if (const toml::table* section = node.as_table(); section != nullptr && name == "station") {
            for (const auto& [innerKey, inner] : *section) {
                collector.Add(std::string(innerKey.str()), inner, LineOf(inner));
            }
        } else if (node.is_table() || node.is_array_of_tables()) {
            problem.Keep(LineOf(node), "unknown section [" + name +
                                           "]: the settings stand at the top or under [station]");
        } else {
            collector.Add(name, node, LineOf(node));
        }
    }
    // After the loop, since a repeated line is appended to the setting its first line made.
    for (const RepeatedLine& repeated : toml.repeated) collector.AddRepeated(repeated);
    if (problem.Found()) return {{}, ConfigLineProblem(path, problem.line, problem.why)};
    return {collector.Settings(), {}};
}

}  // namespace zubrel::cli
