# The repository interface that the loader program exports, read from the
# built program with nm.
tvk_add_test(app_program_exports
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program-exports.cpp
    LABELS unit)
add_dependencies(app_program_exports tvkdepotsync)
