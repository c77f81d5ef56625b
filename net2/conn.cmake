# The address specs, the server and the connection layers of libtvkwire.so.
target_sources(tvkwire PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/discovery_layer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/spec_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transformation_layer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_layer.cpp
)
target_link_libraries(tvkwire PUBLIC tvklink)
