# Helpers that make the per-subsystem libraries and test executables from their folders,
# so adding a source file needs no edit here.

# The .cpp files below root/dirs, without those below root/excluded dirs.
function(pex_glob out root dirs excluded)
  set(srcs)
  foreach(dir IN LISTS dirs)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(dir IN LISTS excluded)
    list(FILTER srcs EXCLUDE REGEX "^${root}/${dir}/")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# pex_library(<name> DIRS <dir>... [EXCLUDE <dir>...] [DEPS <target>...])
function(pex_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  pex_glob(srcs ${PROJECT_SOURCE_DIR}/src "${ARG_DIRS}" "${ARG_EXCLUDE}")
  if(NOT srcs)
    # A subsystem whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE
    <string> <string_view> <vector> <memory> <functional> <map> <unordered_map>
    <mutex> <atomic> <chrono> <variant> <optional> <fmt/format.h>)
endfunction()

# pex_tests(<name> LABEL <label> DIRS <dir>... [EXCLUDE <dir>...] DEPS <target>...
#           [SHARDS <n> [HEAVY <filter>...]])
# With SHARDS the program is registered as several entries, all with the label, that ctest
# runs side by side: one per HEAVY GoogleTest filter, for tests that load the machine
# themselves and hold time bounds while they do (these share a lock, so no two run at once,
# and start first), and <n> shards of the other tests.
function(pex_tests name)
  cmake_parse_arguments(ARG "" "LABEL;SHARDS" "DIRS;EXCLUDE;DEPS;HEAVY" ${ARGN})
  pex_glob(srcs ${PROJECT_SOURCE_DIR}/tests "${ARG_DIRS}" "${ARG_EXCLUDE}")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pex_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <memory>)
  # The per-test watchdog of pex_test_main names a hung test; this bounds the whole program.
  set(env "PEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 1800 ENVIRONMENT "${env}")
    return()
  endif()
  set(heavy_all "")
  set(i 0)
  foreach(filter IN LISTS ARG_HEAVY)
    math(EXPR i "${i} + 1")
    add_test(NAME ${name}.heavy${i} COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${name}.heavy${i} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 1800
      ENVIRONMENT "${env}" RESOURCE_LOCK ${name}.heavy COST 1000)
    string(APPEND heavy_all ":${filter}")
  endforeach()
  set(rest "*")
  if(heavy_all)
    string(REGEX REPLACE "^:" "-" rest "${heavy_all}")
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_filter=${rest})
    set_tests_properties(${name}.${shard} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 1800
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
