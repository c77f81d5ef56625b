# Tests of the repository model.
tvk_add_test(app_model_unit
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/repository-utils.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-revnum.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-entry.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-cache.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-revision.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-platform.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-product.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository.cpp
    LIBS tvkrepo tvk_repo_fixtures
    LABELS unit tsan)

# Reports the repository library's load-time switches and what they turn on,
# in a process of its own since they are read when the library loads.
add_executable(app_model_switch_child ${CMAKE_CURRENT_LIST_DIR}/repository-switches-child.cpp)
target_link_libraries(app_model_switch_child PRIVATE tvkrepo tvk_repo_fixtures)
add_dependencies(app_model_unit app_model_switch_child)
