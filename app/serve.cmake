# Serving the repository to server programs: handing files out, the LZMA
# twin cache, backup, virus-base information and the answers to clients.
target_sources(tvkrepo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/repository-serve.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-lzma-twin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-backup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-vdb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-answers.cpp
)
