# Host builds: unit tests with 32-bit pointers as on the target, and native
# sanitized differential tests and fuzzers against the reference libraries
# (which Debian ships for the native architecture only).

enable_testing()
include(GoogleTest)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MORVA_TARGET_DIR "" CACHE PATH "ARM build directory whose programs the target tests run")

add_library(host_warnings INTERFACE)
target_compile_options(host_warnings INTERFACE -Wall -Wextra -Werror)
target_include_directories(host_warnings INTERFACE ${PROJECT_SOURCE_DIR})

# Pointers and UINTN of 32 bits, as on the target.
add_library(host32 INTERFACE)
target_compile_options(host32 INTERFACE -m32)
target_link_options(host32 INTERFACE -m32)
target_link_libraries(host32 INTERFACE host_warnings)

# GoogleTest built from Debian's sources with the same 32-bit flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PUBLIC -m32)
    target_link_options(${t} PUBLIC -m32)
endforeach()

# Native builds under AddressSanitizer and UndefinedBehaviorSanitizer.
set(MORVA_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_library(host_sanitized INTERFACE)
target_compile_options(host_sanitized INTERFACE ${MORVA_SANITIZE})
target_link_options(host_sanitized INTERFACE ${MORVA_SANITIZE})
target_link_libraries(host_sanitized INTERFACE host_warnings)

add_library(host_fuzzer INTERFACE)
target_compile_options(host_fuzzer INTERFACE -fsanitize=fuzzer ${MORVA_SANITIZE})
target_link_options(host_fuzzer INTERFACE -fsanitize=fuzzer ${MORVA_SANITIZE})
target_link_libraries(host_fuzzer INTERFACE host_warnings)

# The same with 32-bit pointers, for code whose types follow the target's
# (clang's sanitizer and fuzzer runtimes exist for i386 too).
add_library(host_sanitized32 INTERFACE)
target_link_libraries(host_sanitized32 INTERFACE host_sanitized host32)
add_library(host_fuzzer32 INTERFACE)
target_link_libraries(host_fuzzer32 INTERFACE host_fuzzer host32)

# morva_host_test(<name> SOURCES ... [LIBS ...]): a 32-bit GoogleTest
# executable whose cases become CTest tests labelled "host".
function(morva_host_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} gmock gtest_main host32)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES LABELS host
        DISCOVERY_TIMEOUT 60)
endfunction()

# morva_fuzz_test(<fuzzer target> RUNS <n> [SEEDS <dir>]): a bounded
# libFuzzer run in CTest, labelled "fuzz". New inputs go to a corpus in the
# build tree; the seed directory is only read.
function(morva_fuzz_test target)
    cmake_parse_arguments(ARG "" "RUNS;SEEDS" "" ${ARGN})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus)
    file(MAKE_DIRECTORY ${corpus} ${CMAKE_BINARY_DIR}/fuzz-artifacts)
    add_test(NAME fuzz.${target}
        COMMAND ${target} -runs=${ARG_RUNS} -seed=1 -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/${target}-
            ${corpus} ${ARG_SEEDS})
    set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# morva_target_test(<name> PROGRAM <file in the ARM build> BOARD <board> [ARGS ...]):
# runs an ARM program of the target build under QEMU (tests/target/qemu_run.py).
function(morva_target_test name)
    cmake_parse_arguments(ARG "" "PROGRAM;BOARD;TIMEOUT" "ARGS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 30)
    endif()
    add_test(NAME target.${name}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/target/qemu_run.py
            --board ${ARG_BOARD} --timeout ${ARG_TIMEOUT}
            --program ${MORVA_TARGET_DIR}/${ARG_PROGRAM} ${ARG_ARGS})
    math(EXPR ctest_timeout "${ARG_TIMEOUT} + 30")
    set_tests_properties(target.${name} PROPERTIES LABELS target TIMEOUT ${ctest_timeout})
endfunction()
