# The runner for native hosts (include/vanzel_plugin_sdk/runner.hpp, src/runner/): the static
# library libvanzel_plugin_sdk_runner.a, exported as vanzel_plugin_sdk::runner (the config's
# `runner` component) with a pkg-config package of its own. Built only when gRPC C++ is found
# (Debian's libgrpc++-dev, through its pkg-config file grpc++); the core and the host's package
# neither need nor include any of it. The runner carries its own copy of the wire codec (src/wire
# uses no Python API) and links no libpython: Python's headers give the records' namespace only.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_check_modules(VANZEL_GRPCPP QUIET IMPORTED_TARGET grpc++)
endif()
if(NOT VANZEL_GRPCPP_FOUND)
    message(STATUS "vanzel_plugin_sdk: no gRPC C++ (pkg-config grpc++) found; the runner is not built")
    return()
endif()
message(STATUS "vanzel_plugin_sdk: building the runner against gRPC C++ ${VANZEL_GRPCPP_VERSION}")

add_library(vanzel_runner STATIC
    ${VANZEL_SOURCE_DIR}/runner/channel.cpp
    ${VANZEL_SOURCE_DIR}/runner/envelopes.cpp
    ${VANZEL_SOURCE_DIR}/runner/local_worker.cpp
    ${VANZEL_SOURCE_DIR}/runner/output_reader.cpp
    ${VANZEL_SOURCE_DIR}/runner/pool.cpp
    ${VANZEL_SOURCE_DIR}/runner/spawner.cpp
    ${VANZEL_SOURCE_DIR}/runner/stream.cpp
    ${VANZEL_SOURCE_DIR}/runner/text.cpp
    ${VANZEL_SOURCE_DIR}/returns/string_map.cpp
    ${VANZEL_SOURCE_DIR}/wire/codec.cpp
    ${VANZEL_SOURCE_DIR}/wire/decode_error.cpp
    ${VANZEL_SOURCE_DIR}/wire/utf8.cpp
)
set_target_properties(vanzel_runner PROPERTIES OUTPUT_NAME vanzel_plugin_sdk_runner EXPORT_NAME runner
    CXX_VISIBILITY_PRESET default)
target_include_directories(vanzel_runner
    PUBLIC $<BUILD_INTERFACE:${VANZEL_SOURCE_DIR}/../include> $<BUILD_INTERFACE:${Python_INCLUDE_DIRS}>
    PRIVATE ${VANZEL_SOURCE_DIR})
find_package(Threads REQUIRED)
# What a host links with the installed library: gRPC C++'s libraries as pkg-config named them at
# this build, by name (the system's own library folders are not named), so that configuring a
# host does not ask pkg-config again (its walk of grpc++'s dependencies takes seconds).
set(VANZEL_GRPCPP_LINK "")
foreach(flag IN LISTS VANZEL_GRPCPP_LDFLAGS)
    if(NOT flag MATCHES "^-L/usr/lib")
        list(APPEND VANZEL_GRPCPP_LINK "${flag}")
    endif()
endforeach()
list(REMOVE_DUPLICATES VANZEL_GRPCPP_LINK)
target_link_libraries(vanzel_runner PRIVATE $<BUILD_INTERFACE:PkgConfig::VANZEL_GRPCPP>
    INTERFACE $<BUILD_INTERFACE:PkgConfig::VANZEL_GRPCPP> "$<INSTALL_INTERFACE:${VANZEL_GRPCPP_LINK}>"
    Threads::Threads)
vanzel_build_flags(vanzel_runner)
# The debug build that CI tests too: unoptimised, with the C++ library's assertions (which change
# no layout of the records).
option(VANZEL_RUNNER_DEBUG "Compile the runner unoptimised, with the C++ library's assertions" OFF)
if(VANZEL_RUNNER_DEBUG)
    target_compile_options(vanzel_runner PRIVATE -O0 -g)
    target_compile_definitions(vanzel_runner PRIVATE _GLIBCXX_ASSERTIONS)
endif()
add_library(vanzel_plugin_sdk::runner ALIAS vanzel_runner)

install(TARGETS vanzel_runner EXPORT vanzel_plugin_sdk_runner_targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runner
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vanzel_plugin_sdk_runner_targets NAMESPACE vanzel_plugin_sdk::
    FILE vanzel_plugin_sdk_runnerTargets.cmake DESTINATION ${VANZEL_CONFIG_DIR} COMPONENT runner)

# pkg-config: vanzel_plugin_sdk_runner.pc requires grpc++ and the interpreter's headers
# (python-<version>, which names no library), never its embedding package.
set(VANZEL_PC_RUNNER_LIBS "")
get_target_property(link_options vanzel_runner INTERFACE_LINK_OPTIONS)
if(link_options)
    list(TRANSFORM link_options PREPEND " ")
    list(JOIN link_options "" VANZEL_PC_RUNNER_LIBS)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vanzel_plugin_sdk_runner.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdk_runner.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vanzel_plugin_sdk_runner.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runner)
