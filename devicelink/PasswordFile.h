// What the password setting asks of the platform: the environment variable, where the user's
// file lives, whether it is there at all, and whether others may read it. One implementation
// file per platform.
#pragma once

#include <optional>
#include <string>

namespace zubrel {

// The value of ZUBREL32_PASSWORD as UTF-8; nothing when it is not set.
std::optional<std::string> PasswordVariable();

// True only when nothing is at the path (a missing folder included); anything else there, even
// something unreadable, is a setting to be honoured or refused.
bool PasswordFileIsMissing(const std::string& path);

// True when someone besides the user may read the file at `path`. `permissions` are the bits
// the reader saw on the open file, where the platform has them.
bool OthersMayReadPasswordFile(const std::string& path, unsigned permissions);

}  // namespace zubrel
