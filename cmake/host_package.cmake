# The native host's package (see CMakeLists.txt). Needs the interpreter's embedding files; a
# machine without them (the manylinux images) builds the module only.
if(NOT Python_Development.Embed_FOUND)
    message(STATUS "vanzel_plugin_sdk: no embeddable libpython found; the host library is not built")
    return()
endif()

# The host's target: the core (the archive libvanzel_plugin_sdk.a) and the interpreter it was
# configured with, embedding flags included. Py_DEBUG (set on the core for a debug interpreter)
# reaches the host with it.
set_target_properties(vanzel_core PROPERTIES OUTPUT_NAME vanzel_plugin_sdk EXPORT_NAME core)
add_library(vanzel_plugin_sdk_host INTERFACE)
target_link_libraries(vanzel_plugin_sdk_host INTERFACE vanzel_core
    $<BUILD_INTERFACE:Python::Python>)
set_target_properties(vanzel_plugin_sdk_host PROPERTIES EXPORT_NAME host)
add_library(vanzel_plugin_sdk::host ALIAS vanzel_plugin_sdk_host)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(VANZEL_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vanzel_plugin_sdk)
install(TARGETS vanzel_core vanzel_plugin_sdk_host EXPORT vanzel_plugin_sdk_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT host
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../include/vanzel_plugin_sdk
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT host)
install(EXPORT vanzel_plugin_sdk_targets NAMESPACE vanzel_plugin_sdk::
    FILE vanzel_plugin_sdkTargets.cmake DESTINATION ${VANZEL_CONFIG_DIR} COMPONENT host)
set(VANZEL_PYTHON_VERSION ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vanzel_plugin_sdkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfig.cmake
    INSTALL_DESTINATION ${VANZEL_CONFIG_DIR})
# Only the same major version fits: the inline namespace holds it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfigVersion.cmake
    DESTINATION ${VANZEL_CONFIG_DIR} COMPONENT host)
