# Tests of the product update.
add_library(tvk_update_test_env STATIC ${CMAKE_CURRENT_LIST_DIR}/repository-update-env.cpp)
target_link_libraries(tvk_update_test_env PUBLIC tvkrepo tvk_service_tools tvk_test_common)
# Like every test program, it runs in namespaces of its own
# (tests/common/isolation.cpp): a server name that does not resolve fails
# at once, and no name query leaves the machine.
tvk_add_test(app_update_servers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository-update.cpp
    LIBS tvk_update_test_env tvk_repo_fixtures
    LABELS servers)
tvk_add_test(app_update_unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository-update-unit.cpp
    LIBS tvkrepo tvk_repo_fixtures
    LABELS unit)
