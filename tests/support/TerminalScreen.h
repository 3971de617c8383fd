// A tiny terminal for tests: the screen a program's output leaves, for the sequences the station
// view writes (CR, LF, BS, cursor moves and positions, erasing lines and the screen, the
// alternate screen, cursor shown or hidden, colours ignored). Lines scrolled off the top are
// counted, and kept for the main screen as a terminal's history does. Any other sequence is
// noted in Unknown().
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace zubrel::testing {

// Replays a program's output byte by byte into a grid of cells that a test can then read back as
// text. Feed sorts each byte by the parser state: plain characters go through Put, control bytes
// move the cursor, and a finished escape sequence goes to Sequence. These write through active_,
// which points at one of two buffers, while a single cursor serves both. Parser state outlives a
// call to Feed, so output may be handed over in pieces cut anywhere, even inside a sequence or a
// UTF-8 character.
class TerminalScreen {
public:
    TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows) {
        main_.cells = Blank(rows);
        alternate_.cells = Blank(rows);
    }

    void Feed(const std::string& bytes) {
        for (const char c : bytes) Feed(c);
    }

    // As a terminal without reflow: what no longer fits is cut off.
    void Resize(int columns, int rows) {
        for (Buffer* buffer : {&main_, &alternate_}) {
            // Rows come first: the ones added here are empty, and the loop below fills them with
            // blanks to the full width. Rows are dropped from the bottom and do not enter the
            // history.
            buffer->cells.resize(static_cast<std::size_t>(rows));
            for (auto& row : buffer->cells) row.resize(static_cast<std::size_t>(columns), " ");
        }
        columns_ = columns;
        rows_ = rows;
        // Keeps the cursor inside the grid, since Put indexes cells with it unchecked.
        row_ = std::min(row_, rows - 1);
        column_ = std::min(column_, columns - 1);
        wrapPending_ = false;
    }

    bool OnAlternateScreen() const { return active_ == &alternate_; }
    // Counts over all visits to the alternate screen, because entering it blanks the cells but
    // leaves this number alone.
    int AlternateScrolls() const { return alternate_.scrolled; }
    int Rows() const { return rows_; }
    const std::string& Unknown() const { return unknown_; }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& row : active_->cells) lines.push_back(Joined(row));
        return lines;
    }
    std::string Text() const { return Lines(active_->cells); }
    // The main screen's history and what it shows now.
    std::string MainWithHistory() const {
        std::string text;
        for (const std::string& line : main_.history) text += line + "\n";
        return text + Lines(main_.cells);
    }

private:
    using Row = std::vector<std::string>;  // a cell a character, as UTF-8
    struct Buffer {
        std::vector<Row> cells;
        std::vector<std::string> history;
        int scrolled = 0;
    };

    std::vector<Row> Blank(int rows) const {
        return std::vector<Row>(static_cast<std::size_t>(rows),
                                Row(static_cast<std::size_t>(columns_), " "));
    }
    static std::string Joined(const Row& row) {
        std::string line;
        for (const std::string& cell : row) line += cell;
        // Trailing blanks go, so tests need not know the width. On a blank row find_last_not_of
        // gives npos, npos + 1 wraps to 0, and the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        return line;
    }
    static std::string Lines(const std::vector<Row>& cells) {
        std::string text;
        for (const Row& row : cells) text += Joined(row) + "\n";
        return text;
    }

    // Moves down without touching the column. On the bottom row the cursor stays and the content
    // moves up instead; the top row must be copied to the history before it is erased.
    void LineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        if (active_ == &main_) main_.history.push_back(Joined(active_->cells.front()));
        active_->cells.erase(active_->cells.begin());
        active_->cells.emplace_back(static_cast<std::size_t>(columns_), " ");
        ++active_->scrolled;
    }

    void Put(const std::string& character) {
        // The wrap is put off until another character arrives. With 80 columns, the 80th character
        // leaves the cursor on its row and only the 81st starts the next one, so a full bottom row
        // does not scroll by itself.
        if (wrapPending_) {
            column_ = 0;
            LineFeed();
            wrapPending_ = false;
        }
        active_->cells[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] =
            character;
        if (column_ + 1 < columns_) {
            ++column_;
        } else {
            wrapPending_ = true;
        }
    }

    // Blanks the columns from `from` up to but not including `to`; the cursor does not move.
    void EraseInRow(int row, int from, int to) {
        for (int column = from; column < to; ++column) {
            active_->cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = " ";
        }
    }

    // Reads the index-th number between semicolons, skipping a leading '?'. A missing, empty or
    // zero number gives the fallback: for "3;12" index 1 is 12, for ";12" index 0 is the fallback.
    int Parameter(std::size_t index, int fallback) const {
        std::vector<int> numbers{0};
        std::vector<bool> present{false};
        for (const char c : parameters_) {
            if (c == ';') {
                numbers.push_back(0);
                present.push_back(false);
            } else if (c >= '0' && c <= '9') {
                numbers.back() = numbers.back() * 10 + (c - '0');
                present.back() = true;
            }
        }
        return index < numbers.size() && present[index] && numbers[index] != 0 ? numbers[index]
                                                                               : fallback;
    }

    void Sequence(char final) {
        const bool question = !parameters_.empty() && parameters_[0] == '?';
        wrapPending_ = false;
        // In this switch `return` means the sequence was understood, while `break` leads to the
        // note in unknown_ at the end.
        switch (final) {
            case 'A':
                row_ = std::max(0, row_ - Parameter(0, 1));
                return;
            case 'B':
                row_ = std::min(rows_ - 1, row_ + Parameter(0, 1));
                return;
            case 'C':
                column_ = std::min(columns_ - 1, column_ + Parameter(0, 1));
                return;
            case 'D':
                column_ = std::max(0, column_ - Parameter(0, 1));
                return;
            case 'H':
            case 'f':
                // Positions count from 1 on the wire and from 0 here: "3;12" gives row_ 2 and
                // column_ 11. Positions beyond the edge are clamped to it.
                row_ = std::clamp(Parameter(0, 1) - 1, 0, rows_ - 1);
                column_ = std::clamp(Parameter(1, 1) - 1, 0, columns_ - 1);
                return;
            case 'J': {
                const int mode = Parameter(0, 0);
                if (mode == 2) {
                    for (int row = 0; row < rows_; ++row) EraseInRow(row, 0, columns_);
                } else if (mode == 0) {
                    EraseInRow(row_, column_, columns_);
                    for (int row = row_ + 1; row < rows_; ++row) EraseInRow(row, 0, columns_);
                } else {
                    break;
                }
                return;
            }
            case 'K': {
                const int mode = Parameter(0, 0);
                if (mode == 2) {
                    EraseInRow(row_, 0, columns_);
                } else if (mode == 0) {
                    EraseInRow(row_, column_, columns_);
                } else {
                    break;
                }
                return;
            }
            case 'm':
                return;
            case 'h':
            case 'l':
                if (question && parameters_ == "?25") return;
                if (question && parameters_ == "?1049") {
                    // Acts only on a real change of screen, so a repeated 'h' neither overwrites
                    // the saved cursor nor blanks what was drawn.
                    if (final == 'h' && active_ != &alternate_) {
                        savedRow_ = row_;
                        savedColumn_ = column_;
                        active_ = &alternate_;
                        alternate_.cells = Blank(rows_);
                    } else if (final == 'l' && active_ != &main_) {
                        active_ = &main_;
                        row_ = savedRow_;
                        column_ = savedColumn_;
                    }
                    return;
                }
                break;
            default:
                break;
        }
        unknown_ += "ESC[" + parameters_ + final + " ";
    }

    void Feed(char c) {
        if (state_ == State::Escape) {
            // Only '[' opens a sequence with parameters; any other byte after ESC is noted and
            // ends the escape at once.
            state_ = c == '[' ? State::Csi : State::Text;
            parameters_.clear();
            if (c != '[') unknown_ += std::string("ESC") + c + " ";
            return;
        }
        if (state_ == State::Csi) {
            // Collects parameter bytes; the first byte of another kind is taken as the final one
            // and runs the sequence.
            if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
                parameters_ += c;
            } else {
                state_ = State::Text;
                Sequence(c);
            }
            return;
        }
        // char may be signed, and then bytes from 0x80 up would be negative and fail the
        // comparisons below.
        const auto byte = static_cast<unsigned char>(c);
        // A multi-byte character is held until its last byte, then put as one cell. For E2 94 80
        // the lead byte sets continuations_ to 2, and the third byte completes it.
        if (!pending_.empty() && (byte & 0xC0) == 0x80) {
            pending_ += c;
            if (--continuations_ == 0) {
                Put(pending_);
                pending_.clear();
            }
            return;
        }
        // Any other byte abandons a character left incomplete.
        pending_.clear();
        if (c == '\x1b') {
            state_ = State::Escape;
        } else if (c == '\r') {
            column_ = 0;
            wrapPending_ = false;
        } else if (c == '\n') {
            LineFeed();
            wrapPending_ = false;
        } else if (c == '\b') {
            column_ = std::max(0, column_ - 1);
            wrapPending_ = false;
        } else if (byte >= 0xC0) {
            pending_ = c;
            continuations_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
        } else if (byte >= 0x20 && byte != 0x7F) {
            // The bell changes nothing on the screen and is passed over; remaining control bytes
            // are noted by number, a tab as "control 9".
            Put(std::string(1, c));
        } else if (c != '\a') {
            unknown_ += "control " + std::to_string(byte) + " ";
        }
    }

    enum class State { Text, Escape, Csi };
    int columns_;
    int rows_;
    Buffer main_;
    Buffer alternate_;
    // The buffer being shown and written, always one of the two above.
    Buffer* active_ = &main_;
    int row_ = 0;
    int column_ = 0;
    // The main screen's cursor, meaningful only while the alternate screen is active.
    int savedRow_ = 0;
    int savedColumn_ = 0;
    // True only while the cursor stands on the last column, just after that column was filled.
    bool wrapPending_ = false;
    State state_ = State::Text;
    std::string parameters_;
    std::string pending_;
    // Bytes still due for pending_; without meaning while that is empty.
    int continuations_ = 0;
    std::string unknown_;
};

}  // namespace zubrel::testing
