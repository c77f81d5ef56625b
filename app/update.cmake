# The product update: full and diff updates, finalising and freezing, the
# update over the server list and the product list of the update service.
target_sources(tvkrepo PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/repository-update.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-update-diff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-update-finalize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-update-servers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repository-products-list.cpp)
