// The record's lock on Windows: LockFileEx on RECORD.lock, past the bytes that name the holder
// so that they stay readable; Windows lets go of it when the process ends.
#include "platform/RecordLock.h"

#include <windows.h>

#include "platform/windows/ErrorText.h"

namespace zubrel::platform {

namespace {

// Guards a record with a lock on one byte far beyond the holder's text, because a locked range
// cannot be read through other handles. Take locks that byte exclusively, then writes its name at
// the start of the file. Holder tries a shared lock on the same byte and reads the name if
// refused. The RecordLock keeps the file handle, and its destructor clears the name before
// closing.
constexpr DWORD kLockOffset = 0x7FFFFFFF;

std::string LockPath(const std::string& record) { return record + ".lock"; }

bool LockRange(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    // Fails at once instead of waiting when the byte is taken. Flags of 0 ask for a shared lock,
    // which is what Holder passes.
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

std::string ReadAll(HANDLE file) {
    std::string text;
    char chunk[512];
    DWORD got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The file is empty between the holder's locking and its writing, and this text stands in for
    // the name.
    return text.empty() ? "a process that has not named itself yet" : text;
}

HANDLE Open(const std::string& record, DWORD access, DWORD disposition) {
    return CreateFileW(Utf16(LockPath(record)).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<RecordLock> RecordLock::Take(const std::string& record, const std::string& what,
                                             LockRefusal& refusal) {
    const HANDLE file = Open(record, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        refusal = {false,
                   "cannot create the lock file " + LockPath(record) + ": " + ErrorText(error)};
        if (error == ERROR_WRITE_PROTECT) refusal.text += " (the record's folder is read-only)";
        return nullptr;
    }
    if (!LockRange(file, LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD error = GetLastError();
        refusal =
            error == ERROR_LOCK_VIOLATION
                ? LockRefusal{true, ReadAll(file)}
                : LockRefusal{false, "cannot lock " + LockPath(record) + ": " + ErrorText(error)};
        CloseHandle(file);
        return nullptr;
    }
    const std::string line = "pid " + std::to_string(GetCurrentProcessId()) + ": " + what + "\n";
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return std::unique_ptr<RecordLock>(new RecordLock(reinterpret_cast<std::intptr_t>(file)));
}

std::string RecordLock::Holder(const std::string& record) {
    const HANDLE file = Open(record, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string holder;
    if (!LockRange(file, 0)) holder = ReadAll(file);
    CloseHandle(file);
    return holder;
}

RecordLock::~RecordLock() {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    // Cleared while the lock is still held, so the name of a later holder is not erased.
    SetEndOfFile(file);
    CloseHandle(file);
}

}  // namespace zubrel::platform
