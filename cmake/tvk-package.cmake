# The installed package of the libraries (tvk_install_library puts the
# libraries and headers in place):
#
#   lib/cmake/tvk/        tvkConfig.cmake, tvkConfigVersion.cmake and the
#                         exported targets tvk::tvkcore, tvk::tvkutil,
#                         tvk::tvklink, tvk::tvkseal, tvk::tvkwire, for
#                         find_package(tvk)
#   lib/pkgconfig/        tvkseal.pc and tvkwire.pc
include(CMakePackageConfigHelpers)
set(TVK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tvk)

install(EXPORT tvkTargets NAMESPACE tvk:: FILE tvkTargets.cmake DESTINATION ${TVK_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tvkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/tvkConfig.cmake
    INSTALL_DESTINATION ${TVK_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/tvkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/tvkConfig.cmake
              ${CMAKE_BINARY_DIR}/package/tvkConfigVersion.cmake
        DESTINATION ${TVK_PACKAGE_DIR})

# The pkg-config files find the prefix from where they lie, so the tree
# works wherever it is installed (cmake --install --prefix included).
file(RELATIVE_PATH TVK_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" TVK_PC_PREFIX "${TVK_PC_PREFIX}")
foreach(pc tvkseal tvkwire)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
