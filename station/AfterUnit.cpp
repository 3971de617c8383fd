// The after-unit command's words and its texts; running it is the platform's.
#include "station/AfterUnit.h"

namespace zubrel::station {

std::optional<std::vector<std::string>> SplitCommandWords(const std::string& text,
                                                          std::string& why) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        why = std::string("a quote (") + quote + ") is not closed";
        return std::nullopt;
    }
    if (inWord) words.push_back(word);
    if (words.empty()) {
        why = "no command";
        return std::nullopt;
    }
    return words;
}

namespace {

// The last line of what the command said on its standard error.
std::string LastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

std::string CheckFailureText(const CheckEnd& end, std::chrono::milliseconds timeout) {
    std::string text;
    switch (end.how) {
        case CheckEnd::How::Exited:
            text = "line check failed (exit " + std::to_string(end.status) + ")";
            break;
        case CheckEnd::How::Signalled:
            text = "line check failed (signal " + std::to_string(end.status) + ")";
            break;
        case CheckEnd::How::TimedOut:
            text = "line check failed (no end within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                   " s)";
            break;
        case CheckEnd::How::NotStarted:
            return "line check failed (not started): " + end.why;
    }
    const std::string last = LastLine(end.errorTail);
    return last.empty() ? text : text + ": " + last;
}

}  // namespace zubrel::station
