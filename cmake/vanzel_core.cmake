# The static core: everything but the init function. Included by the module's own build and by
# the test-only probe build (tests/probe), which therefore links its own copy of the core and
# of its process-wide holders. It also sets what both builds share: the language level, hidden
# visibility, and the Python development files that `python_add_library` needs.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The embedding files (libpython) are only for the host's library; without them (as in the
# manylinux images) the module still builds.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module
    OPTIONAL_COMPONENTS Development.Embed)

option(VANZEL_WERROR "Treat compiler warnings as errors" OFF)
option(VANZEL_ATOMIC_BORROW "Keep the borrow counter with atomic read-modify-write even with the interpreter lock (for measuring)" OFF)
option(VANZEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (run under LD_PRELOAD of libasan)" OFF)
option(VANZEL_COVERAGE "Build with gcc's coverage instrumentation, unoptimised (the coverage session)" OFF)
option(VANZEL_FUZZ "Build with clang for coverage-guided fuzzing: libFuzzer's instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (run under LD_PRELOAD of a runtime holding libFuzzer and ASan)" OFF)

set(VANZEL_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../src")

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

# Warnings (as errors), sanitizers, coverage and fuzzing instrumentation: compiled into our own
# targets (the core, the module, the probe) only. A host linking the core inherits none of these
# compile flags, only the link options that the instrumented core needs: an archive is never
# linked itself, so its link options go to whatever links it (the module, the probe, a native
# host), whatever that program's own flags.
function(vanzel_build_flags target)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
        set(link INTERFACE)
    else()
        set(link PRIVATE)
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
        $<$<BOOL:${VANZEL_WERROR}>:-Werror>)
    if(VANZEL_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=address,undefined
            -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
        target_link_options(${target} ${link} -fsanitize=address,undefined)
    endif()
    if(VANZEL_COVERAGE)
        # Counters land in .gcda files beside the objects in the build folder; -O0 keeps one
        # block per source decision, so that the counts map to lines.
        target_compile_options(${target} PRIVATE --coverage -O0 -g)
        target_link_options(${target} ${link} --coverage)
    endif()
    if(VANZEL_FUZZ)
        if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            message(FATAL_ERROR "VANZEL_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
        endif()
        # No sanitizer runtime is linked into the module: libFuzzer's callbacks and the
        # sanitizers' come from the runtime preloaded into the interpreter (the fuzz session in
        # noxfile.py merges it).
        set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined)
        target_compile_options(${target} PRIVATE ${fuzz_flags}
            -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
        target_link_options(${target} ${link} ${fuzz_flags})
    endif()
    target_compile_definitions(${target} PRIVATE
        $<$<BOOL:${VANZEL_ATOMIC_BORROW}>:VANZEL_ATOMIC_BORROW>)
endfunction()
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
