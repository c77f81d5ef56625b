# The update service client: run context, download cache, request and keys,
# registry, server iterator, downloader, update-source files, state texts
# and entry-set comparison.
target_sources(tvkrepo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/detail/md5-thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-compare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-downloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-servers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-sources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils-update-req.cpp)
# The run context reads the settings record.
target_link_libraries(tvkrepo PUBLIC tvksettings OpenSSL::Crypto)
