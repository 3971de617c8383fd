// The login password setting. The value goes to the device and nowhere else.
#include "devicelink/LoginPassword.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <utility>
#include <vector>

#include "devicelink/PasswordFile.h"
#include "platform/RegularFile.h"

namespace zubrel {

namespace {

// Picks the login password from one of three places, tried in order: the environment variable, the
// user's password file, and a built-in default. A reading carries either a password or the problem
// that ruled it out, together with its source, so a message can name both. Once the variable is
// set or a password file is found, a bad value there ends the search and does not fall back to the
// next place. File text is brought to one line of bytes first, and the check for what the
// session's lines can carry comes last.
constexpr const char* kFactoryPassword = "queuewarbling";
// The password line, its "\r\n" and a terminator have always fitted a 128-byte line.
constexpr std::size_t kLongestPassword = 125;
// Enough for any usable first line; a longer one is refused as unusable later.
constexpr std::size_t kLongestFileRead = 4096;

// Why the protocol's lines cannot carry `password`; empty when they can.
std::string UnusableBecause(const std::string& password) {
    // Every text here must begin with "it ", because ReadPasswordFile cuts those three characters
    // off to build its own sentence. An empty password passes.
    if (password.size() > kLongestPassword) return "it is longer than 125 bytes";
    if (password.find('\r') != std::string::npos) return "it holds a carriage return";
    if (password.find('\n') != std::string::npos) return "it holds a line feed";
    if (password.find('\0') != std::string::npos) return "it holds a NUL byte";
    return {};
}

// Expects a code point up to 0x10FFFF that is no surrogate, which FirstUtf16Line ensures. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The first line of UTF-16 text as UTF-8, up to its line feed; nothing for text that is not
// UTF-16 (a lone surrogate).
std::optional<std::string> FirstUtf16Line(const std::uint8_t* bytes, std::size_t size,
                                          bool bigEndian) {
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        return bigEndian ? (bytes[i] << 8 | bytes[i + 1]) : (bytes[i] | bytes[i + 1] << 8);
    };
    std::string line;
    // An odd byte left at the end is ignored, since a unit needs two.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t code = unitAt(i);
        if (code == '\n') break;
        if (code >= 0xDC00 && code < 0xE000) return std::nullopt;
        if (code >= 0xD800 && code < 0xDC00) {
            // A high surrogate needs its partner's two bytes as well, at i + 2 and i + 3.
            if (i + 3 >= size) return std::nullopt;
            const std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(code, line);
    }
    return line;
}

// The files beside `path` whose names begin with its name, ignoring case ("password.txt",
// "Password.TXT", "password.txt.txt"): what an editor that adds an extension leaves.
std::vector<std::string> NearNames(const std::string& path) {
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::vector<std::string> near;
    try {
        const std::filesystem::path file = std::filesystem::u8path(path);
        const std::string name = file.filename().u8string();
        std::error_code error;
        // The error code covers only the opening of the directory, which then yields no entries. A
        // failure while stepping through it throws and is caught below.
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
            const std::string other = entry.path().filename().u8string();
            if (other != name && lower(other).rfind(lower(name), 0) == 0) {
                near.push_back(entry.path().u8string());
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(near.begin(), near.end());
    return near;
}

// With one near name "/d/password.txt.txt" the text runs: it does not exist, but
// /d/password.txt.txt does: rename it to "password.txt", then the hint. With none it stops after
// "exist".
std::string MissingBecause(const std::string& path, const std::vector<std::string>& near) {
    std::string problem = "it does not exist";
    for (std::size_t i = 0; i < near.size(); ++i) {
        problem += (i == 0 ? ", but " : " and ") + near[i];
    }
    if (!near.empty()) {
        problem += std::string(near.size() == 1 ? " does" : " do") + ": rename it to \"" +
                   std::filesystem::u8path(path).filename().u8string() + "\"" + kNearNameHint;
    }
    return problem;
}

// No device has an empty password, and sending one only earns "Login error!!" with no word of
// why: an empty setting is a slip to be named.
constexpr char kEmptyFirstLine[] =
    "its first line is empty: write the password on it, or remove the file to use the "
    "factory password";
constexpr char kEmptyVariable[] =
    "it is set to nothing: set it to the password, or unset it to use the password file or the "
    "factory password";

std::string UnreadableBecause(const std::string& whyNot) {
    if (whyNot == platform::kNotARegularFile) return "it is not a regular file";
    if (whyNot == "Is a directory") return "it is a directory, not a file";
    return "it cannot be read (" + whyNot + ")";
}

LoginPasswordReading Refused(std::string source, std::string problem) {
    return {std::nullopt, std::move(source), std::move(problem)};
}

}  // namespace

SettingFileReading ReadSettingFile(const std::string& path, std::size_t limit, bool refuseLonger) {
    std::string whyNot;
    std::optional<platform::RegularFileStart> file =
        platform::ReadRegularFile(path, refuseLonger ? limit + 1 : limit, {}, &whyNot);
    if (!file) {
        if (PasswordFileIsMissing(path)) {
            return {std::nullopt, MissingBecause(path, NearNames(path))};
        }
        return {std::nullopt, UnreadableBecause(whyNot)};
    }
    if (file->bytes.size() > limit) {
        const std::string size = limit % 1024 == 0 ? std::to_string(limit / 1024) + " KiB"
                                                   : std::to_string(limit) + " bytes";
        return {std::nullopt, "it is larger than " + size};
    }
    return {std::move(file), {}};
}

LoginPasswordReading ReadPasswordFile(const std::string& path) {
    std::string source = "the password file " + path;
    const SettingFileReading reading = ReadSettingFile(path, kLongestFileRead, false);
    if (!reading.file) return Refused(source, reading.problem);
    const std::optional<platform::RegularFileStart>& file = reading.file;
    if (std::string others = OthersMayReadPasswordFile(path, file->permissions); !others.empty()) {
        return Refused(source, others);
    }
    const std::vector<std::uint8_t>& bytes = file->bytes;
    const auto startsWith = [&bytes](std::initializer_list<std::uint8_t> mark) {
        return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
    };
    std::string line;
    if (startsWith({0xFF, 0xFE}) || startsWith({0xFE, 0xFF})) {
        std::optional<std::string> decoded =
            FirstUtf16Line(bytes.data() + 2, bytes.size() - 2, bytes[0] == 0xFE);
        if (!decoded) return Refused(source, "it begins as UTF-16 text but is not");
        line = std::move(*decoded);
    } else {
        const std::size_t start = startsWith({0xEF, 0xBB, 0xBF}) ? 3 : 0;
        line.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
        line.erase(std::min(line.find('\n'), line.size()));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return Refused(source, kEmptyFirstLine);
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        return Refused(source,
                       std::string("its first line ends in a space or a tab, which is taken for "
                                   "a slip rather than guessed at: remove it") +
                           kTrailingBlankHint);
    }
    if (std::string unusable = UnusableBecause(line); !unusable.empty()) {
        return Refused(source, "its first line " + unusable.substr(3));
    }
    return {std::move(line), std::move(source), {}};
}

LoginPasswordReading ReadLoginPasswordSetting() {
    if (std::optional<std::string> value = PasswordVariable()) {
        std::string source = std::string("the environment variable ") + kLoginPasswordVariable;
        if (value->empty()) return Refused(std::move(source), kEmptyVariable);
        if (std::string unusable = UnusableBecause(*value); !unusable.empty()) {
            return Refused(std::move(source), std::move(unusable));
        }
        return {std::move(value), std::move(source), {}};
    }
    const std::string path = UserPasswordFilePath();
    if (path.empty() || (PasswordFileIsMissing(path) && NearNames(path).empty())) {
        return {std::string(kFactoryPassword), "the factory default", {}};
    }
    return ReadPasswordFile(path);
}

// Drops the source and the problem: a caller that must explain an empty result needs
// ReadLoginPasswordSetting.
std::optional<std::string> LoginPasswordSetting() { return ReadLoginPasswordSetting().password; }

std::string PasswordSettingProblem(const LoginPasswordReading& reading) {
    return reading.source + " cannot be used: " + reading.problem;
}

// Applies the same rule as the readings above. OpenFlashSession sends the password followed by
// "\r\n", so a line break inside it would reach the device as an extra line.
bool IsUsableLoginPassword(const std::string& password) {
    return UnusableBecause(password).empty();
}

}  // namespace zubrel
