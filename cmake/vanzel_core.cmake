# The static core: everything but the init function. Included by the module's own build and by
# the test-only probe build (tests/probe), which therefore links its own copy of the core and
# of its process-wide holders.
#
# A build compiles the core itself, and leaves in its folder vanzel_core_build.cmake, which lets
# another build of the same sources link that compiled core instead of compiling it again:
# configured with -DVANZEL_CORE_BUILD=<that file>, the module's wheel and the probe take the
# core as an imported target (the test sessions compile it once, for the native host's package,
# and link it into the wheel and the probe). The importing build must be configured alike (the
# interpreter and the options that change the core's objects); otherwise it stops.
include(${CMAKE_CURRENT_LIST_DIR}/vanzel_settings.cmake)
include_guard(GLOBAL)

set(VANZEL_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../src")
# What the core's objects depend on beyond the sources.
set(VANZEL_CORE_CONFIGURATION "${Python_INCLUDE_DIRS}|${Python_SOABI}|${CMAKE_BUILD_TYPE}|${CMAKE_CXX_COMPILER_ID}|\
sanitize=${VANZEL_SANITIZE}|coverage=${VANZEL_COVERAGE}|fuzz=${VANZEL_FUZZ}|atomic_borrow=${VANZEL_ATOMIC_BORROW}")

if(VANZEL_CORE_BUILD)
    include(${VANZEL_CORE_BUILD})
    if(NOT VANZEL_CORE_BUILT_FOR STREQUAL VANZEL_CORE_CONFIGURATION)
        message(FATAL_ERROR "the core at ${VANZEL_CORE_BUILD} was built as\n  ${VANZEL_CORE_BUILT_FOR}\n"
            "and this build is configured as\n  ${VANZEL_CORE_CONFIGURATION}")
    endif()
    add_library(vanzel_core INTERFACE)
    target_link_libraries(vanzel_core INTERFACE vanzel_built::core)
    message(STATUS "vanzel_plugin_sdk: linking the core built in ${VANZEL_CORE_BUILD}")
    return()
endif()

add_library(vanzel_core STATIC
    ${VANZEL_SOURCE_DIR}/binding/argument_error.cpp
    ${VANZEL_SOURCE_DIR}/binding/call_through_type.cpp
    ${VANZEL_SOURCE_DIR}/binding/cast_error.cpp
    ${VANZEL_SOURCE_DIR}/binding/extract_arguments.cpp
    ${VANZEL_SOURCE_DIR}/binding/messages.cpp
    ${VANZEL_SOURCE_DIR}/binding/outputs.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/buffer_read.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/ndarray_header.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/byte_string_rule.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/integer_rules.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/list_rule.cpp
    ${VANZEL_SOURCE_DIR}/binding/rules/string_map_rule.cpp
    ${VANZEL_SOURCE_DIR}/receive/dispatch_context.cpp
    ${VANZEL_SOURCE_DIR}/receive/residue_ref.cpp
    ${VANZEL_SOURCE_DIR}/returns/bonus_contribution.cpp
    ${VANZEL_SOURCE_DIR}/returns/poll_outcome.cpp
    ${VANZEL_SOURCE_DIR}/returns/residue_term_scores.cpp
    ${VANZEL_SOURCE_DIR}/returns/score_report.cpp
    ${VANZEL_SOURCE_DIR}/returns/string_map.cpp
    ${VANZEL_SOURCE_DIR}/shell/bridge.cpp
    ${VANZEL_SOURCE_DIR}/shell/class_objects.cpp
    ${VANZEL_SOURCE_DIR}/shell/class_table.cpp
    ${VANZEL_SOURCE_DIR}/shell/instance.cpp
    ${VANZEL_SOURCE_DIR}/shell/internal_fault.cpp
    ${VANZEL_SOURCE_DIR}/shell/module.cpp
    ${VANZEL_SOURCE_DIR}/shell/no_constructor.cpp
    ${VANZEL_SOURCE_DIR}/shell/registration.cpp
    ${VANZEL_SOURCE_DIR}/shell/runtime_holder.cpp
    ${VANZEL_SOURCE_DIR}/host/builtin_module.cpp
    ${VANZEL_SOURCE_DIR}/host/host_api.cpp
    ${VANZEL_SOURCE_DIR}/host/host_calls.cpp
    ${VANZEL_SOURCE_DIR}/host/wire_api.cpp
    ${VANZEL_SOURCE_DIR}/host/reader_error.cpp
    ${VANZEL_SOURCE_DIR}/wire/codec.cpp
    ${VANZEL_SOURCE_DIR}/wire/decode_error.cpp
    ${VANZEL_SOURCE_DIR}/wire/utf8.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/builtins.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/classes.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/codec_calls.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/describe.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/module.cpp
    ${VANZEL_SOURCE_DIR}/wire_module/pickling.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/schema_text.cpp
)
# The interpreter's headers and the standard library's most used ones, parsed once for all the
# core's sources instead of once for each: four tenths of the core's compile time.
target_precompile_headers(vanzel_core PRIVATE
    ${VANZEL_SOURCE_DIR}/shell/compat.hpp
    <algorithm> <cstdint> <cstring> <exception> <optional> <string> <tuple> <type_traits> <utility>
    <variant> <vector>)
# The schema's text, compiled into vanzel_plugin_wire as its SCHEMA.
set(VANZEL_SCHEMA_FILE "${VANZEL_SOURCE_DIR}/../schema/vanzel_plugin.proto")
file(READ "${VANZEL_SCHEMA_FILE}" VANZEL_SCHEMA_TEXT)
configure_file("${VANZEL_SOURCE_DIR}/wire_module/schema_text.cpp.in"
    "${CMAKE_CURRENT_BINARY_DIR}/schema_text.cpp" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VANZEL_SCHEMA_FILE}")
# src/ is for our own targets only; a host sees the public headers of include/ (installed, where
# cmake/host_package.cmake puts them).
target_include_directories(vanzel_core
    PUBLIC $<BUILD_INTERFACE:${VANZEL_SOURCE_DIR}/../include>
    INTERFACE $<BUILD_INTERFACE:${VANZEL_SOURCE_DIR}>
    PRIVATE ${VANZEL_SOURCE_DIR})
target_link_libraries(vanzel_core PUBLIC $<BUILD_INTERFACE:Python::Module>)

vanzel_build_flags(vanzel_core)

# A debug interpreter (Py_DEBUG: reference totals, C API assertions) needs the module built for
# it. Its headers do not always say so themselves (Debian's debug include folder leads to the
# release pyconfig.h), so ask the interpreter and define Py_DEBUG here.
execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(int(bool(sysconfig.get_config_var('Py_DEBUG'))))"
    OUTPUT_VARIABLE VANZEL_PY_DEBUG OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE VANZEL_PY_DEBUG_QUERY)
if(NOT VANZEL_PY_DEBUG_QUERY EQUAL 0)
    message(FATAL_ERROR "could not ask ${Python_EXECUTABLE} whether it is a debug build")
endif()
if(VANZEL_PY_DEBUG)
    target_compile_definitions(vanzel_core PUBLIC Py_DEBUG)
endif()

# What lets another build link this core (see the top of this file), and the name that the
# host's package exports it under too (vanzel_plugin_sdk::core).
set_target_properties(vanzel_core PROPERTIES EXPORT_NAME core)
export(TARGETS vanzel_core NAMESPACE vanzel_built:: FILE ${CMAKE_BINARY_DIR}/vanzel_core_targets.cmake)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/vanzel_core_build.cmake CONTENT
"# The core compiled in this folder, for builds configured with -DVANZEL_CORE_BUILD=<this file>.
set(VANZEL_CORE_BUILT_FOR \"@VANZEL_CORE_CONFIGURATION@\")
include(\"\${CMAKE_CURRENT_LIST_DIR}/vanzel_core_targets.cmake\")
" @ONLY)
