// What the password setting asks of the platform: the environment variable, where the user's
// file lives, whether it is there at all, and whether others may read it (or, for a file of
// settings, change it). One implementation file per platform.
#pragma once

#include <optional>
#include <string>

namespace zubrel {

// The value of ZUBREL32_PASSWORD as UTF-8; nothing when it is not set.
std::optional<std::string> PasswordVariable();

// True only when nothing is at the path (a missing folder included); anything else there, even
// something unreadable, is a setting to be honoured or refused.
bool PasswordFileIsMissing(const std::string& path);

// Why someone besides the user may read the file at `path`, in the platform's terms ("its
// permission bits (0644) let ..."); empty when nobody else may. `permissions` are the bits the
// reader saw on the open file, where the platform has them.
std::string OthersMayReadPasswordFile(const std::string& path, unsigned permissions);

// Why someone besides the user may change the file at `path` (its group or world permission bits;
// on Windows, its access control list lets a broad group such as Everyone or Users write it); empty
// when nobody else may. `permissions` as above.
std::string OthersMayChangeFile(const std::string& path, unsigned permissions);

// Why a secret's file that belongs to the user `owner` (RegularFileStart::owner) is not the
// reader's own, in the platform's terms; empty when it is, or when the platform has no owner to
// go by. Another user's file is theirs to change, and so to swap for a secret of their own.
std::string OwnedByAnotherUser(long owner);

// What a refusal adds, in the platform's terms, for a first line that ends in a blank and for a
// file saved under a near name; either may be empty.
extern const char kTrailingBlankHint[];
extern const char kNearNameHint[];

}  // namespace zubrel
