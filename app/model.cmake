# The repository model: entries, revisions, products, the product set, the
# repository object and the content cache.
target_sources(tvkrepo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/repository-utils.cpp
)
target_link_libraries(tvkrepo PUBLIC OpenSSL::Crypto)
