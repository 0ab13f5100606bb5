# quorvalin_module(<name> SOURCES ... [DEPS ...])
#   Static library quorvalin_<name>, with the repository root on the include path,
#   so headers are included as "internal/<module>/<file>.h".
function(quorvalin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quorvalin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorvalin_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quorvalin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quorvalin_test(<name> SOURCES ... [DEPS ...])
#   Test executable <name> on GoogleTest, registered with CTest. A parameterised
#   case is registered under the name its suite's name generator gives it; the
#   parameter's bytes, which GoogleTest would print for a struct, stay out of
#   the name.
function(quorvalin_test name)
  if(NOT QUORVALIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300)
endfunction()
