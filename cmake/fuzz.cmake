# The libFuzzer build (`cmake --preset fuzz`): every parser that bytes from a
# phone, a LAN peer, the page or the update server reach has a target of its
# own, in a fuzz/ folder beside the code it drives:
#
#   <module>/fuzz/<target>.cpp         the target
#   <module>/fuzz/<target>.dict        tokens that help it along, for targets that name one (DICT)
#   <module>/fuzz/corpus/<target>/     hand-written seeds, committed
#   <module>/fuzz/crashes/<target>/    inputs that once failed, kept as regressions
#
# Each target becomes a CTest test that runs it once over its corpus and its
# saved crash inputs; `make fuzz` fuzzes them (scripts/fuzz reads the list
# written to ${CMAKE_BINARY_DIR}/fuzz-targets.tsv).

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer ships with it); this is ${CMAKE_CXX_COMPILER_ID}")
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts is 202002L.
# Clang 16 still says 201907L although it has what <expected> needs (the
# conditionally trivial special members that clang 14 lacked), so the header
# hides the type from it; we state the level the compiler does implement. A
# compiler that gets <expected> on its own is left alone, and one that can't
# compile it even so stops here rather than failing in the middle of the build.
include(CheckCXXSourceCompiles)
set(corvane_expected_probe [[
#include <expected>
#include <string>
#include <type_traits>
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_copy_constructible_v<std::expected<std::string, int>>);
int main() {
    std::expected<std::string, int> a = std::string("x");
    std::expected<void, std::string> b = std::unexpected(std::string("y"));
    return a->size() == 1 && !b ? 0 : 1;
}
]])
# The probes compile as the targets do, in C++23 (the answers are cached).
block()
  set(CMAKE_CXX_STANDARD 23)
  check_cxx_source_compiles("${corvane_expected_probe}" CORVANE_HAVE_EXPECTED)
  if(NOT CORVANE_HAVE_EXPECTED)
    set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
    check_cxx_source_compiles("${corvane_expected_probe}" CORVANE_HAVE_EXPECTED_WITH_CONCEPTS_LEVEL)
    if(NOT CORVANE_HAVE_EXPECTED_WITH_CONCEPTS_LEVEL)
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} can't compile std::expected with this standard library")
    endif()
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endblock()

# Everything is instrumented for coverage and built with the address and
# undefined-behaviour sanitizers; only the targets link libFuzzer's main.
# Undefined behaviour stops the run like a crash, so the fuzzer keeps the input.
#
# -fsanitize=function (part of "undefined") stays on: clang 14 could not even
# compile our coroutines with it ("Cannot represent a difference across
# sections"), clang 16 compiles them and runs them clean (the request_routes
# target drives the router's coroutines on every input).
add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Boost's assertions go through our handler (corvane-sync-server/fuzz/
# boost_assert.cpp, part of the server library in this build), which knows
# the one that is wrong in Boost 1.81.
add_compile_definitions(BOOST_ENABLE_ASSERT_HANDLER)

add_custom_target(corvane_fuzz)
set_property(GLOBAL PROPERTY corvane_fuzz_list "")

# corvane_fuzz_target(NAME SOURCES file... LIBRARIES lib... [DICT file] [OPTIONS option...])
# DICT is a libFuzzer dictionary beside the target. OPTIONS are libFuzzer
# options for fuzzing runs only (say -max_len); the regression test runs every
# saved input whatever its size.
function(corvane_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DICT" "SOURCES;LIBRARIES;OPTIONS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(corvane_fuzz ${name})

  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(crashes ${CMAKE_CURRENT_SOURCE_DIR}/crashes/${name})
  foreach(dir IN ITEMS ${corpus} ${crashes})
    if(NOT IS_DIRECTORY ${dir})
      message(FATAL_ERROR "fuzz target ${name} has no folder ${dir}")
    endif()
  endforeach()
  set(options ${arg_OPTIONS})
  if(arg_DICT)
    cmake_path(ABSOLUTE_PATH arg_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${arg_DICT})
      message(FATAL_ERROR "fuzz target ${name} names the dictionary ${arg_DICT}, which is missing")
    endif()
    list(APPEND options -dict=${arg_DICT})
  endif()

  # Once over every seed and every saved crash input: seconds, not a fuzzing run.
  add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${corpus} ${crashes})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)

  list(JOIN options " " options_text)
  set_property(GLOBAL APPEND PROPERTY corvane_fuzz_list
    "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${crashes}\t${options_text}")
endfunction()

# The list `make fuzz` walks: name, program, corpus, crash folder, options.
function(corvane_fuzz_write_list)
  get_property(lines GLOBAL PROPERTY corvane_fuzz_list)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${content}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvane_fuzz_write_list)
