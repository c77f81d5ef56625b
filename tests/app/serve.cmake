# Tests of serving the repository: handing files out, the LZMA twin cache,
# backup, virus-base information and the answers to clients.
tvk_add_test(app_serve_unit
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/repository-serve.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-lzma-twin.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-vdb.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-backup.cpp
        ${CMAKE_CURRENT_LIST_DIR}/repository-answers.cpp
    LIBS tvkrepo tvk_repo_fixtures
    LABELS unit tsan)
