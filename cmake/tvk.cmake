# Shared build helpers.
#
# tvk_add_subdirs(<dir>...): adds each listed folder that has a CMakeLists.txt.
# Folders are added in the order given; a component folder that is still
# empty is skipped.
function(tvk_add_subdirs)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# tvk_add_test(<name> SOURCES <src>... [LIBS <lib>...] [LABELS <label>...]
#              [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers it with CTest. Labels:
# "unit" (fast, no servers; also run under the sanitizers), "servers"
# (starts real servers on loopback), "e2e" (drives the built programs),
# "tsan" (run under ThreadSanitizer as well).
function(tvk_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tvk_test_common ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "TVK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TVK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
