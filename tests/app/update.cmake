# Tests of the product update.
if(TARGET tvkrepo AND TARGET tvk_service_tools AND TARGET tvk_repo_fixtures)
    add_library(tvk_update_test_env STATIC ${CMAKE_CURRENT_LIST_DIR}/repository-update-env.cpp)
    target_link_libraries(tvk_update_test_env PUBLIC tvkrepo tvk_service_tools tvk_test_common)
    # Runs in its own network and mount namespaces (see
    # tests/net2/isolated-names.cpp): a server name that does not resolve
    # fails at once, and no name query leaves the machine.
    tvk_add_test(app_update_servers
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository-update.cpp ${PROJECT_SOURCE_DIR}/tests/net2/isolated-names.cpp
        LIBS tvk_update_test_env tvk_repo_fixtures
        LABELS servers)
endif()
if(TARGET tvkrepo AND TARGET tvk_repo_fixtures)
    tvk_add_test(app_update_unit
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository-update-unit.cpp
        LIBS tvkrepo tvk_repo_fixtures
        LABELS unit)
endif()
