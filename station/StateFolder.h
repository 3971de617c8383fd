// Where a user's programs keep what they write as they run: one implementation per platform.
#pragma once

#include <string>

namespace zubrel::station {

// The folder for Zubrel32's records, as UTF-8; it need not exist yet.
std::string StateFolder();

}  // namespace zubrel::station
