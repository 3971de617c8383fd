# Writes OUTPUT, a C++ file that holds the page's files as byte arrays and lists them by path.
# Run with -DOUTPUT=... -DASSETS="path|file,..." (cmake -P); the type follows the file's ending.
set(arrays "")
set(entries "")
set(index 0)
string(REPLACE "," ";" assets "${ASSETS}")
string(ASCII 59 semicolon)
set(type_html "text/html${semicolon} charset=utf-8")
set(type_css "text/css${semicolon} charset=utf-8")
set(type_js "text/javascript${semicolon} charset=utf-8")
set(type_svg "image/svg+xml")
foreach(asset IN LISTS assets)
    string(REPLACE "|" ";" parts "${asset}")
    list(GET parts 0 path)
    list(GET parts 1 file)
    get_filename_component(ending "${file}" LAST_EXT)
    string(SUBSTRING "${ending}" 1 -1 ending)
    set(type "${type_${ending}}")
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" length)
    math(EXPR size "${length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "const char kAsset${index}[] = {${bytes}};\n")
    string(APPEND entries "        {\"${path}\", \"${type}\", kAsset${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by EmbedAssets.cmake from stationweb/page/: do not edit.
#include \"stationweb/PageAssets.h\"

namespace zubrel::stationweb {

namespace {
${arrays}}  // namespace

const std::vector<PageAsset>& PageAssets() {
    static const std::vector<PageAsset> assets = {
${entries}    };
    return assets;
}

}  // namespace zubrel::stationweb
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
