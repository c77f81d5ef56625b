# A small builder of repository trees that the repository tests share.
add_library(tvk_repo_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/repo-tree.cpp)
target_include_directories(tvk_repo_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tvk_repo_fixtures PUBLIC tvk_test_common)
