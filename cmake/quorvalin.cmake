# quorvalin_module(<name> SOURCES ... [DEPS ...])
#   Static library quorvalin_<name>, with the repository root on the include path,
#   so headers are included as "internal/<module>/<file>.h".
function(quorvalin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quorvalin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorvalin_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quorvalin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quorvalin_test(<name> SOURCES ... [DEPS ...] [SHARDS n] [COST c])
#   Test executable <name> on GoogleTest, registered with CTest as n tests
#   (default 4), <name>.shard0 to <name>.shard<n-1>, each running every n-th
#   case through GoogleTest's own sharding (GTEST_TOTAL_SHARDS and
#   GTEST_SHARD_INDEX). A sanitized test process costs a tenth of a second to
#   start and to check for leaks at exit, which one process per case paid
#   about 760 times; the shards still spread each executable over the cores.
#   One case: `<name> --gtest_filter=Suite.Case`. COST (seconds, roughly)
#   makes a fresh build directory, which has no timings yet, start the slow
#   executables' shards first. Every test is compiled
#   against the one precompiled header of quorvalin_test_pch (below).
function(quorvalin_test name)
  if(NOT QUORVALIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quorvalin_test_deps)
  quorvalin_use_test_pch(${name})
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.shard${i} COMMAND ${name})
    set_tests_properties(${name}.shard${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
      TIMEOUT 900)
    if(ARG_COST)
      set_tests_properties(${name}.shard${i} PROPERTIES COST ${ARG_COST})
    endif()
  endforeach()
endfunction()

# quorvalin_use_test_pch(<target>)
#   Compiles <target>'s sources against the tests' shared precompiled header.
#   For a test executable made without quorvalin_test; it must link
#   quorvalin_test_deps, so that its flags match the header's.
function(quorvalin_use_test_pch target)
  if(TARGET quorvalin_test_pch)
    target_precompile_headers(${target} REUSE_FROM quorvalin_test_pch)
  endif()
endfunction()

# ---------------------------------------------------------------------------
# Build speed. Most of a test build's time goes into generating sanitized,
# unoptimised code for the test files, which only less code would cut; what
# the toolchain can take off is parsing GoogleTest and the standard headers
# again for every test file, and linking with GNU ld.

# ccache for the test build, when installed and the caller chose no launcher.
# (The package build stays without: debhelper gives it a HOME of its own, so
# the cache would start empty every time.) A precompiled header is cacheable
# only with these sloppiness settings; ccache 4.7 takes them from the
# environment only, so the launcher sets it for each call.
if(QUORVALIN_TESTS AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QUORVALIN_CCACHE ccache)
  find_program(QUORVALIN_ENV env)
  if(QUORVALIN_CCACHE AND QUORVALIN_ENV)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QUORVALIN_ENV}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QUORVALIN_CCACHE})
  endif()
endif()

# A faster linker than GNU ld for the test build's sanitized executables:
# mold, else lld, else the default. A release build keeps the default, and so
# does a caller who names a linker.
if(QUORVALIN_TESTS AND NOT QUORVALIN_FUZZ AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=")
  include(CheckLinkerFlag)
  foreach(ld mold lld)
    check_linker_flag(CXX -fuse-ld=${ld} QUORVALIN_HAVE_LD_${ld})
    if(QUORVALIN_HAVE_LD_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
endif()

# The sanitized test build links its executables position-dependent: the
# sanitizers' metadata give a PIE test executable about a million relative
# relocations, which the loader applies at every start, and CTest starts one
# process per test. Without PIE a test process starts in two thirds of the
# time. Release and package builds keep PIE.
if(QUORVALIN_TESTS AND QUORVALIN_SANITIZE AND NOT QUORVALIN_FUZZ)
  add_link_options(-no-pie)
endif()

# The tests' common dependencies and their one precompiled header: GoogleTest
# and the standard headers most test files include. Every test executable
# links quorvalin_test_deps, so all of them are compiled with the definitions
# the header was built with, and reuses it instead of building its own.
# gmock, nlohmann-json, cpp-httplib, fmt and <regex> stay out: only a few test
# files include them, and GCC loads the whole header for every file, which for
# those costs the other files more than the few would save.
if(QUORVALIN_TESTS)
  add_library(quorvalin_test_deps INTERFACE)
  target_link_libraries(quorvalin_test_deps INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)

  set(pch_source ${PROJECT_BINARY_DIR}/quorvalin_test_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// Builds the tests' precompiled header.\n")
  add_library(quorvalin_test_pch OBJECT ${pch_source})
  target_link_libraries(quorvalin_test_pch PRIVATE quorvalin_test_deps)
  target_precompile_headers(quorvalin_test_pch PRIVATE
    <gtest/gtest.h>
    <chrono> <expected> <filesystem> <fstream> <functional> <map> <memory> <optional> <sstream> <string>
    <thread> <vector>)
endif()
