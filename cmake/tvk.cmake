# Shared build helpers.
#
# tvk_add_subdirs(<dir>...): adds each listed folder, in the order given.
# A folder without a CMakeLists.txt fails the configure step.
function(tvk_add_subdirs)
    foreach(dir ${ARGN})
        add_subdirectory(${dir})
    endforeach()
endfunction()

# tvk_add_test(<name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...]
#              [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers it with CTest. Labels:
# "unit" (fast, no servers), "servers" (starts real servers on loopback),
# "e2e" (drives the built programs), "tsan" (runs threads). scripts/test
# runs every label under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer too.
#
# Every program runs in network, mount and process namespaces of its own
# (tests/common/isolation.cpp, linked in here): loopback alone, the test
# hosts file and resolver settings, and servers that die with the test.
# A source named isolated-names.cpp (the older form of that start) is
# dropped from the list.
#
# Without TIMEOUT, a test may run 120 s (unit) or 300 s (servers, e2e),
# several times what the slowest takes; in a sanitizer build every timeout
# is twice as long.
function(tvk_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tvk_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT T_SOURCES)
        message(FATAL_ERROR "tvk_add_test(${name}): no SOURCES")
    endif()
    list(FILTER T_SOURCES EXCLUDE REGEX "(^|/)isolated-names\\.cpp$")
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tvk_isolation tvk_test_common ${T_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    foreach(label ${T_LABELS})
        if(NOT label MATCHES "^(unit|servers|e2e|tsan)$")
            message(FATAL_ERROR "tvk_add_test(${name}): unknown label ${label}")
        endif()
    endforeach()
    if(NOT T_TIMEOUT)
        if("servers" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
            set(T_TIMEOUT 300)
        else()
            set(T_TIMEOUT 120)
        endif()
    endif()
    if(TVK_SANITIZE)
        math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "TVK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TVK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tvk_install_library(<target> HEADERS <header>... [DETAIL_HEADERS <header>...])
# Installs a library of the tvk package: the library itself with the
# project's VERSION and SOVERSION (its major version) into lib/, in the
# export set tvkTargets (cmake/tvk-package.cmake turns it into the
# tvk:: targets), and its public headers into include/ under the same path,
# so that "#include "net2/pool.hpp"" works in both trees. Only the headers
# listed are installed: HEADERS, the library's interface (paths from its
# source folder), and DETAIL_HEADERS (paths from the source root), the
# detail/ headers that public headers include. Headers the library's
# sources share among themselves stay out. The library's include directory
# must be given as $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>.
include(GNUInstallDirs)
function(tvk_install_library target)
    cmake_parse_arguments(I "" "" "HEADERS;DETAIL_HEADERS" ${ARGN})
    if(NOT I_HEADERS)
        message(FATAL_ERROR "tvk_install_library(${target}): no HEADERS given")
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        set_target_properties(${target} PROPERTIES
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}
            INSTALL_RPATH "$ORIGIN")
    endif()
    install(TARGETS ${target} EXPORT tvkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(headers)
    foreach(header ${I_HEADERS})
        list(APPEND headers ${folder}/${header})
    endforeach()
    foreach(header ${headers} ${I_DETAIL_HEADERS})
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
            message(FATAL_ERROR "tvk_install_library(${target}): no header ${header}")
        endif()
        get_filename_component(dir ${header} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
    endforeach()
endfunction()
