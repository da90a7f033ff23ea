# orvane_module(<name> SOURCES ... [DEPS ...])
# One static library per module, named orvane_<name>, with src/ on the include path
# so that headers are included as "module/file.h".
function(orvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(orvane_${name} PRIVATE ${ORVANE_MODULE_COMPILE_OPTIONS})
endfunction()

# orvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK <name>] [ONE_PROCESS])
# A GoogleTest executable registered with ctest, one ctest entry per test case.
# Test cases that share a resource (the X display) name it, and run one at a time.
# ONE_PROCESS registers the executable as a single entry instead, for test cases
# that share an expensive suite set-up (each entry is a process of its own).
function(orvane_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvane_link_sanitizer_options(${name})
  orvane_test_headers(${name})
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
endfunction()

# orvane_test_headers(<target>): compiles a test program or test helper library with
# the precompiled headers of tests/CMakeLists.txt.
function(orvane_test_headers target)
  target_precompile_headers(${target} REUSE_FROM orvane_test_headers)
endfunction()

# orvane_fuzz(<name> SOURCES ... [DEPS ...] SEEDS <folder> RUNS <n> [ARGS ...])
# A libFuzzer target, built only in the fuzzing tree (ORVANE_FUZZ), and a ctest entry
# (label "fuzz") that replays the seeds kept in the repository and then tries RUNS
# inputs from a seed of its own (about 15 s under the sanitizer on a loaded machine).
# A fixed seed, a fixed number of inputs, a corpus folder emptied before each run, no
# re-reading of that folder on a timer and no mutations taken from compared values
# (they carry addresses, which move from run to run) make every run try the same
# inputs, so the test fails on a fault in the code, not on a chance input. Targets
# whose code draws random numbers or serves on loopback still see their coverage,
# and with it the later inputs, vary a little. Longer runs that explore, with all of
# libFuzzer's means, are made by hand (see README.md). ORVANE_FUZZ_MAX_SECONDS only
# ends a run early on a machine slower than that. ARGS are extra libFuzzer flags (a
# dictionary, a length limit).
set(ORVANE_FUZZ_MAX_SECONDS 90 CACHE STRING "The most any fuzz target runs in the tests")
function(orvane_fuzz name)
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;RUNS" "SOURCES;DEPS;ARGS" ${ARGN})
  if(NOT ARG_RUNS)
    message(FATAL_ERROR "orvane_fuzz(${name}): RUNS is required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  orvane_link_sanitizer_options(${name})
  # Each target's own seed, taken from its name.
  string(MD5 digest "${name}")
  string(SUBSTRING "${digest}" 0 7 digest)
  math(EXPR seed "0x${digest} + 1")
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" fuzz ${corpus}
            $<TARGET_FILE:${name}> -seed=${seed} -runs=${ARG_RUNS} -max_total_time=${ORVANE_FUZZ_MAX_SECONDS}
            -reload=0 -use_cmp=0
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${ARG_ARGS} ${corpus} ${ARG_SEEDS})
  math(EXPR timeout "${ORVANE_FUZZ_MAX_SECONDS} * 2 + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()

# orvane_bench(<name> SOURCES ... [DEPS ...])
# A benchmark executable; "ninja bench" builds and runs all of them.
function(orvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_custom_target(run_${name} COMMAND ${name} DEPENDS ${name} USES_TERMINAL)
  add_dependencies(bench run_${name})
endfunction()
