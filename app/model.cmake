# The repository model: entries, revisions, products, the product set, the
# repository object and the content cache.
target_sources(tvkrepo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-fs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/detail/known-digests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-revnum.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-revision.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-product.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-metainfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository.cpp
)
target_link_libraries(tvkrepo PUBLIC OpenSSL::Crypto)
