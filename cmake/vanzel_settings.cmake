# What every build of ours shares: the language level, hidden visibility, the Python development
# files that `python_add_library` needs, the build options, and the flags that our own targets
# are compiled with (vanzel_build_flags). Included by cmake/vanzel_core.cmake.
include_guard(GLOBAL)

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
