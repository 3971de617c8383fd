// What a load of an image file shows, the same in the window and on the command line.
#pragma once

namespace zubrel::image::texts {

constexpr char kFileOpenError[] = "File open error!!";
constexpr char kFileFormatError[] = "File Format Error!!";
constexpr char kVersionText[] = "SNMP Version : 2008-02-20";
constexpr char kBytesLoadedFormat[] = "%d bytes loaded\n";
constexpr char kNoValidImage[] = "No valid BIN file loaded!!";

}  // namespace zubrel::image::texts
