# CLI11 and nlohmann-json are header-only: a cross build takes the build machine's copies
# (Debian's, in /usr/include). Only those two folders are seen, through links made here, so that
# no other header of the build machine can slip into a Windows program.
set(ZUBREL32_HOST_INCLUDE /usr/include CACHE PATH "Where CLI/ and nlohmann/ are")
set(hostHeaders ${CMAKE_BINARY_DIR}/host-header-only)
foreach(folder CLI nlohmann)
    if(NOT EXISTS ${ZUBREL32_HOST_INCLUDE}/${folder})
        message(FATAL_ERROR "${ZUBREL32_HOST_INCLUDE}/${folder} is missing (libcli11-dev, nlohmann-json3-dev)")
    endif()
    file(MAKE_DIRECTORY ${hostHeaders})
    file(CREATE_LINK ${ZUBREL32_HOST_INCLUDE}/${folder} ${hostHeaders}/${folder} SYMBOLIC)
endforeach()
if(NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${hostHeaders})
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${hostHeaders})
endif()
