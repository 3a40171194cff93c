# Every module's test program is made and registered the same way: one
# executable on GoogleTest's main, each of its tests a CTest test named
# "<prefix><Suite>.<Case>" with the same limits.
#
#   corvane_unit_tests(<target> PREFIX <prefix> SOURCES <files...>
#                      [LINK <targets...>] [TIMEOUT <seconds>])
find_package(GTest REQUIRED)
include(GoogleTest)

function(corvane_unit_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "SOURCES;LINK")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "corvane_unit_tests(${target}): no SOURCES")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest_main)
  gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}" DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${arg_TIMEOUT})
endfunction()
