# CLI11, nlohmann-json and toml++ are header-only (Debian builds toml++ as a library too; the
# Windows program takes its headers alone): a cross build takes the build machine's copies
# (Debian's, in /usr/include). Only those folders are seen, through links made here, so that
# no other header of the build machine can slip into a Windows program; small package files
# made here answer find_package(CLI11), find_package(nlohmann_json 3) and
# find_package(tomlplusplus) with them.
set(ZUBREL32_HOST_INCLUDE /usr/include CACHE PATH "Where the folders CLI/, nlohmann/ and toml++/ are")
set(hostHeaders ${CMAKE_BINARY_DIR}/host-header-only)
file(MAKE_DIRECTORY ${hostHeaders}/include)
foreach(folder CLI nlohmann toml++)
    if(NOT EXISTS ${ZUBREL32_HOST_INCLUDE}/${folder})
        message(FATAL_ERROR "${ZUBREL32_HOST_INCLUDE}/${folder} is missing "
                            "(Debian: libcli11-dev, nlohmann-json3-dev, libtomlplusplus-dev)")
    endif()
    file(CREATE_LINK ${ZUBREL32_HOST_INCLUDE}/${folder} ${hostHeaders}/include/${folder} SYMBOLIC)
endforeach()

# The version, from where the header defines it (detail/abi_macros.hpp since 3.11).
file(GLOB_RECURSE jsonHeaders ${ZUBREL32_HOST_INCLUDE}/nlohmann/*.hpp)
foreach(header ${jsonHeaders})
    file(STRINGS ${header} majorLine REGEX "#define NLOHMANN_JSON_VERSION_MAJOR [0-9]+")
    if(majorLine)
        file(STRINGS ${header} minorLine REGEX "#define NLOHMANN_JSON_VERSION_MINOR [0-9]+")
        string(REGEX MATCH "[0-9]+" jsonMajor "${majorLine}")
        string(REGEX MATCH "MINOR ([0-9]+)" _ "${minorLine}")
        set(jsonVersion ${jsonMajor}.${CMAKE_MATCH_1})
        break()
    endif()
endforeach()

foreach(package CLI11:CLI11::CLI11 nlohmann_json:nlohmann_json::nlohmann_json
        tomlplusplus:tomlplusplus::tomlplusplus)
    string(REPLACE ":" ";" parts ${package})
    list(GET parts 0 name)
    list(GET parts 1 namespace)
    list(GET parts 3 target)
    set(folder ${hostHeaders}/${name})
    file(WRITE ${folder}/${name}Config.cmake
        "if(NOT TARGET ${namespace}::${target})\n"
        "    add_library(${namespace}::${target} INTERFACE IMPORTED)\n"
        "    set_target_properties(${namespace}::${target} PROPERTIES\n"
        "        INTERFACE_INCLUDE_DIRECTORIES \"${hostHeaders}/include\")\n"
        "endif()\n")
    if(name STREQUAL "nlohmann_json")
        file(WRITE ${folder}/${name}ConfigVersion.cmake
            "set(PACKAGE_VERSION ${jsonVersion})\n"
            "if(PACKAGE_FIND_VERSION_MAJOR STREQUAL \"${jsonMajor}\" AND\n"
            "   NOT PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
            "    set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
            "endif()\n")
    endif()
    set(${name}_DIR ${folder} CACHE PATH "" FORCE)
endforeach()
