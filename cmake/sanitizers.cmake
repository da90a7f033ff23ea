# Compiler settings of the three kinds of build tree the test command makes: the
# ordinary one, one under AddressSanitizer with UndefinedBehaviorSanitizer (which
# also builds the libFuzzer targets), and one under ThreadSanitizer.
#
# ORVANE_SANITIZE: "" (none), "address" or "thread".
# ORVANE_FUZZ: build the fuzz targets; needs ORVANE_SANITIZE=address and clang.
#
# The sanitizer trees compile the program's code at -O1 (the speed the sanitizers
# are meant to run at) and the tests at -O0; every tree keeps only line tables as
# debug information in the tests, which is all a failure's stack trace needs and a
# fifth of the compile time of full debug information.
include(CheckCXXSourceCompiles)

set(ORVANE_SANITIZE "" CACHE STRING "Sanitizers: empty, address (with undefined) or thread")
set_property(CACHE ORVANE_SANITIZE PROPERTY STRINGS "" address thread)
option(ORVANE_FUZZ "Build the libFuzzer targets (clang, ORVANE_SANITIZE=address)" OFF)

if(NOT ORVANE_SANITIZE MATCHES "^(|address|thread)$")
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, address or thread, not ${ORVANE_SANITIZE}")
endif()
if(ORVANE_FUZZ AND NOT (ORVANE_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  message(FATAL_ERROR "ORVANE_FUZZ needs clang and ORVANE_SANITIZE=address")
endif()

# Clang releases before 19 implement what the standard library's <expected> needs
# but do not announce it through __cpp_concepts, which hides the header's contents.
set(expected_probe [=[
#include <expected>
int main() { std::expected<int, int> v = std::unexpected(1); return v.has_value() ? 1 : 0; }
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${expected_probe}" ORVANE_EXPECTED_WORKS)
if(NOT ORVANE_EXPECTED_WORKS)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${expected_probe}" ORVANE_EXPECTED_WITH_CONCEPTS_MACRO)
  if(NOT ORVANE_EXPECTED_WITH_CONCEPTS_MACRO)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile std::expected")
  endif()
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
unset(CMAKE_REQUIRED_FLAGS)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ORVANE_LINE_TABLES -gline-tables-only)
else()
  set(ORVANE_LINE_TABLES -g1)
endif()

# Options of the test sources (tests/ adds them to every target of its folders).
set(ORVANE_TEST_COMPILE_OPTIONS -O0 ${ORVANE_LINE_TABLES})

if(ORVANE_SANITIZE)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 ${ORVANE_LINE_TABLES}")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 ${ORVANE_LINE_TABLES}")
endif()
if(ORVANE_SANITIZE STREQUAL "address")
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${flags})
  add_link_options(${flags})
elseif(ORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# The runtimes' options, compiled into every program of the tree (see
# orvane_link_sanitizer_options). Reports are written to files in
# sanitizer-reports/ of the build tree besides failing the process, so that one
# raised in a child process whose exit status no test looks at is still seen:
# scripts/test.sh fails when that folder holds any.
set(ORVANE_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
if(ORVANE_SANITIZE)
  file(MAKE_DIRECTORY ${ORVANE_SANITIZER_REPORTS})
  set(supp ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  set(common "log_path=${ORVANE_SANITIZER_REPORTS}/report:log_exe_name=1:halt_on_error=1")
  find_program(ORVANE_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(ORVANE_SYMBOLIZER)
    # The runtime cannot follow the relative link Debian installs.
    file(REAL_PATH ${ORVANE_SYMBOLIZER} symbolizer)
    string(APPEND common ":external_symbolizer_path=${symbolizer}")
  endif()
  # intercept_tls_get_addr=0: this runtime (LLVM 16) takes a dynamic TLS block of a
  # loaded module that happens to start 16 bytes into a page for one with the header
  # glibc 2.19 had, reads a bogus range from before it, and the leak checker's tracer
  # then dies scanning it at exit (the desktop program, whose GTK modules have such
  # blocks). The leak check still scans every stack, static TLS block and heap.
  set(ORVANE_ASAN_OPTIONS "${common}:detect_leaks=1:intercept_tls_get_addr=0:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1")
  set(ORVANE_UBSAN_OPTIONS "${common}:print_stacktrace=1:suppressions=${supp}/ubsan.supp")
  set(ORVANE_LSAN_OPTIONS "suppressions=${supp}/lsan.supp:print_suppressions=0")
  # The shared libraries we link are not instrumented (libpulse, GLib and libsecret,
  # cpp-httplib, libcurl, libstdc++): ThreadSanitizer sees none of their own memory
  # accesses and not the atomics they order them with. With
  # ignore_noninstrumented_modules it also ignores what the runtime's functions
  # (memcpy, free, ...) do when those libraries call them, while still taking
  # their locks and threads into account, so that it reports races in our code only.
  set(ORVANE_TSAN_OPTIONS "${common}:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=${supp}/tsan.supp:print_suppressions=0")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp.in ${PROJECT_BINARY_DIR}/sanitizer_options.cpp @ONLY)
  add_library(orvane_sanitizer_options OBJECT ${PROJECT_BINARY_DIR}/sanitizer_options.cpp)
  # The GTK stand-in application of the desktop tests runs only GTK's code, whose
  # font and type set-up stays allocated until exit: it has leak suppressions of its own.
  set(ORVANE_LSAN_OPTIONS "suppressions=${supp}/lsan-gtk-app.supp:print_suppressions=0")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp.in ${PROJECT_BINARY_DIR}/sanitizer_options_gtk_app.cpp @ONLY)
  add_library(orvane_sanitizer_options_gtk_app OBJECT ${PROJECT_BINARY_DIR}/sanitizer_options_gtk_app.cpp)
endif()

# orvane_link_sanitizer_options(<executable> [GTK_APP]): gives a program the options
# above; GTK_APP, those of a GTK application.
function(orvane_link_sanitizer_options target)
  if(ORVANE_SANITIZE)
    set(options orvane_sanitizer_options)
    if(ARGV1 STREQUAL "GTK_APP")
      set(options orvane_sanitizer_options_gtk_app)
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${options}>)
  endif()
endfunction()

# The fuzz targets need coverage feedback from the code they drive: the program's
# libraries are instrumented for it (orvane_module adds these options).
set(ORVANE_MODULE_COMPILE_OPTIONS "")
if(ORVANE_FUZZ)
  set(ORVANE_MODULE_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
endif()
