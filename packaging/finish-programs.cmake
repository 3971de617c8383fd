# Runs at install time, once a component's programs are in place (see CMakeLists.txt, which sets
# ZUBREL32_BINDIR, ZUBREL32_PROGRAMS and ZUBREL32_STRIP): installs the window under its
# lower-case name, and in a stripped install (the package's) removes the sections that strip
# alone leaves.
set(bindir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ZUBREL32_BINDIR}")
if(EXISTS "${bindir}/Zubrel32")
    file(RENAME "${bindir}/Zubrel32" "${bindir}/zubrel32")
endif()
if(CMAKE_INSTALL_DO_STRIP)
    foreach(program IN LISTS ZUBREL32_PROGRAMS)
        execute_process(COMMAND "${ZUBREL32_STRIP}" --remove-section=.comment
                                --remove-section=.note "${bindir}/${program}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
