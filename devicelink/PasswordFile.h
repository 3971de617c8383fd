// What the password setting asks of the platform: where the user's file lives, whether it is
// there at all, and whether others may read it. One implementation file per platform.
#pragma once

#include <string>

namespace zubrel {

// True only when nothing is at the path (a missing folder included); anything else there, even
// something unreadable, is a setting to be honoured or refused.
bool PasswordFileIsMissing(const std::string& path);

// True when someone besides the user may read the file at `path`. `permissions` are the bits
// the reader saw on the open file, where the platform has them.
bool OthersMayReadPasswordFile(const std::string& path, unsigned permissions);

}  // namespace zubrel
