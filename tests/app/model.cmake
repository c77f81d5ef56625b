# Tests of the repository model.
if(TARGET tvkrepo AND TARGET tvk_repo_fixtures)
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
endif()
