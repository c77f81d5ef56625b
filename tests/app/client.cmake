# Tests of the update service client and of the test service tools.
tvk_add_test(app_client_unit
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/file-cache.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-utils-compare.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-utils-servers.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-utils-sources.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-utils-state.cpp
    LIBS tvkrepo tvk_service_tools
    LABELS unit)
tvk_add_test(app_client_servers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/repository-utils-downloader.cpp
    LIBS tvkrepo tvk_service_tools
    LABELS servers)
tvk_add_test(app_service_tools
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service-tools.cpp
    LIBS tvkrepo
    LABELS e2e)
add_dependencies(app_service_tools tvk-make-keys tvk-make-service)
