# The native host's package (see CMakeLists.txt). Needs the interpreter's embedding files; a
# machine without them (the manylinux images) builds the module only.
if(NOT Python_Development.Embed_FOUND)
    message(STATUS "vanzel_plugin_sdk: no embeddable libpython found; the host library is not built")
    return()
endif()

# The host's target: the core (the archive libvanzel_plugin_sdk.a) and the interpreter it was
# configured with, embedding flags included. Py_DEBUG (set on the core for a debug interpreter)
# reaches the host with it.
set_target_properties(vanzel_core PROPERTIES OUTPUT_NAME vanzel_plugin_sdk)
add_library(vanzel_plugin_sdk_host INTERFACE)
target_link_libraries(vanzel_plugin_sdk_host INTERFACE vanzel_core
    $<BUILD_INTERFACE:Python::Python>)
set_target_properties(vanzel_plugin_sdk_host PROPERTIES EXPORT_NAME host)
add_library(vanzel_plugin_sdk::host ALIAS vanzel_plugin_sdk_host)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(VANZEL_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vanzel_plugin_sdk)
# The core carries the include folder (once); the host's target has it through the core.
install(TARGETS vanzel_core EXPORT vanzel_plugin_sdk_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT host
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vanzel_plugin_sdk_host EXPORT vanzel_plugin_sdk_targets)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../include/vanzel_plugin_sdk
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT host)
# The wire messages' schema, as the wheel installs it: share/vanzel_plugin_sdk/vanzel_plugin.proto.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../schema/vanzel_plugin.proto ${CMAKE_CURRENT_LIST_DIR}/../schema/vanzel_plugin_worker.proto
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vanzel_plugin_sdk COMPONENT host)
install(EXPORT vanzel_plugin_sdk_targets NAMESPACE vanzel_plugin_sdk::
    FILE vanzel_plugin_sdkTargets.cmake DESTINATION ${VANZEL_CONFIG_DIR} COMPONENT host)
# What a host's interpreter must share with the one the package is built for: the major.minor,
# and the build (a debug build's objects differ, a free-threaded one's too): the config asks
# FindPython for those ABI flags. LDVERSION names the interpreter's own pkg-config package.
set(VANZEL_PYTHON_VERSION ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_config_var('LDVERSION'))"
    OUTPUT_VARIABLE VANZEL_PYTHON_LDVERSION OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE VANZEL_PYTHON_LDVERSION_QUERY)
if(NOT VANZEL_PYTHON_LDVERSION_QUERY EQUAL 0
        OR NOT VANZEL_PYTHON_LDVERSION MATCHES "^${VANZEL_PYTHON_VERSION}[a-z]*$")
    message(FATAL_ERROR "could not ask ${Python_EXECUTABLE} for its library version (LDVERSION)")
endif()
# "d": debug, "t": free-threaded
string(REGEX MATCH "[a-z]*$" VANZEL_PYTHON_ABIFLAGS "${VANZEL_PYTHON_LDVERSION}")
set(VANZEL_PYTHON_FIND_ABI "OFF;ANY;ANY")  # pydebug, pymalloc, unicode
set(VANZEL_PYTHON_BUILD_NAME "${VANZEL_PYTHON_VERSION}")
if(VANZEL_PYTHON_ABIFLAGS MATCHES "d")
    set(VANZEL_PYTHON_FIND_ABI "ON;ANY;ANY")
    string(APPEND VANZEL_PYTHON_BUILD_NAME " (debug build)")
endif()
if(VANZEL_PYTHON_ABIFLAGS MATCHES "t")
    list(APPEND VANZEL_PYTHON_FIND_ABI ON)  # gil_disabled
    string(APPEND VANZEL_PYTHON_BUILD_NAME " (free-threaded build)")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vanzel_plugin_sdkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfig.cmake
    INSTALL_DESTINATION ${VANZEL_CONFIG_DIR})
# Only the same major version fits: the inline namespace holds it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdkConfigVersion.cmake
    DESTINATION ${VANZEL_CONFIG_DIR} COMPONENT host)

# The same for hosts built without CMake: vanzel_plugin_sdk.pc, which requires the interpreter's
# own pkg-config package (python-<LDVERSION>-embed: python-3.11-embed, or python-3.11d-embed for a
# debug build) and passes on what the core's target passes on (Py_DEBUG, the link options of an
# instrumented build). Its prefix is where it lies, so the installed package can be moved.
# An absolute folder (CMAKE_INSTALL_LIBDIR=/usr/lib64) is named as it is, and then the package
# cannot be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VANZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")  # "../../"
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VANZEL_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(folder LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${folder}}")
        set(VANZEL_PC_${folder} "${CMAKE_INSTALL_${folder}}")
    else()
        set(VANZEL_PC_${folder} "\${prefix}/${CMAKE_INSTALL_${folder}}")
    endif()
endforeach()
get_target_property(definitions vanzel_core INTERFACE_COMPILE_DEFINITIONS)
get_target_property(link_options vanzel_core INTERFACE_LINK_OPTIONS)
foreach(list definitions link_options)
    if(NOT ${list})  # unset: <name>-NOTFOUND
        set(${list} "")
    endif()
endforeach()
list(TRANSFORM definitions PREPEND " -D")
list(JOIN definitions "" VANZEL_PC_CFLAGS)
list(TRANSFORM link_options PREPEND " ")
list(JOIN link_options "" VANZEL_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vanzel_plugin_sdk.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdk.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT host)
include(${CMAKE_CURRENT_LIST_DIR}/runner.cmake)
