# Sanitizer builds.
#
#   -DTARVO_SANITIZE=address,undefined   AddressSanitizer + UndefinedBehaviorSanitizer: the test configuration
#                                        of scripts/run-tests.sh and CI (runtime options are set there).
#   -DTARVO_TSAN=ON                      ThreadSanitizer, run by hand before landing changes to common/async
#                                        and net; run the tests with
#                                        TSAN_OPTIONS="suppressions=<source>/sanitizers/tsan.supp".
#
# The flags go into CMAKE_CXX_FLAGS/CMAKE_C_FLAGS (compile and link alike) in exactly the spelling a developer
# would pass by hand, so objects are shared through ccache with such hand-configured builds.
set(TARVO_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize= (e.g. address,undefined)")
option(TARVO_TSAN "Build with ThreadSanitizer" OFF)

# Suppression files live in the source tree; tests and scripts find them here.
set(TARVO_SANITIZER_SUPPRESSIONS_DIR "${CMAKE_CURRENT_LIST_DIR}/../sanitizers")
cmake_path(NORMAL_PATH TARVO_SANITIZER_SUPPRESSIONS_DIR)

if(TARVO_SANITIZE AND TARVO_TSAN)
  message(FATAL_ERROR "TARVO_TSAN cannot be combined with TARVO_SANITIZE=${TARVO_SANITIZE}")
endif()

if(TARVO_SANITIZE)
  if(TARVO_SANITIZE MATCHES "thread")
    message(FATAL_ERROR "use -DTARVO_TSAN=ON for ThreadSanitizer")
  endif()
  set(_tarvo_san_flags "-fsanitize=${TARVO_SANITIZE} -fno-omit-frame-pointer")
  # Undefined-behaviour checking without its per-access null and alignment checks: at -O0 they instrument
  # every pointer use and nearly double the compile time, while a null dereference still stops the run with
  # AddressSanitizer's SEGV report and its stack. Nor its pointer-overflow check: it puts a source record at
  # every iterator step (three quarters of the sanitizer's data in each object, a third of the test build's
  # size on disk) for a wrap of the address space, while AddressSanitizer still stops any access out of bounds.
  if(TARVO_SANITIZE MATCHES "undefined")
    string(APPEND _tarvo_san_flags " -fno-sanitize=null,alignment,pointer-overflow")
  endif()
elseif(TARVO_TSAN)
  set(_tarvo_san_flags "-fsanitize=thread -fno-omit-frame-pointer")
endif()

if(DEFINED _tarvo_san_flags)
  foreach(lang CXX C)
    if(NOT CMAKE_${lang}_FLAGS MATCHES "-fsanitize=")
      string(STRIP "${CMAKE_${lang}_FLAGS} ${_tarvo_san_flags}" CMAKE_${lang}_FLAGS)
    endif()
  endforeach()
  message(STATUS "Sanitizer flags: ${_tarvo_san_flags}")
  unset(_tarvo_san_flags)
endif()

# libFuzzer targets (fuzz/, clang-14 only): scripts/fuzz.sh configures a separate build with
# -DTARVO_FUZZ=ON, in one of two flavours:
#   fuzz   (default) the libraries with coverage and ASan+UBSan at -O1; the targets link libFuzzer's main.
#          What `scripts/fuzz.sh TARGET SECONDS` builds and runs.
#   check  no optimisation, no debug info, no instrumentation; the targets still link libFuzzer's main. What
#          the test command builds: only that every target compiles and links with clang (the corpora are
#          replayed by the FuzzReplay tests of the test build), at a fraction of the fuzzing build's cost.
option(TARVO_FUZZ "Build the libFuzzer targets of fuzz/ (clang only; not part of the normal build)" OFF)
set(TARVO_FUZZ_FLAVOUR "fuzz" CACHE STRING "fuzz: instrumented for fuzzing; check: plain, only compiled and linked")
set_property(CACHE TARVO_FUZZ_FLAVOUR PROPERTY STRINGS fuzz check)
if(TARVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVO_FUZZ needs clang (scripts/fuzz.sh uses clang++-14)")
  endif()
  if(TARVO_FUZZ_FLAVOUR STREQUAL "fuzz")
    # clang-14's function sanitizer breaks on coroutine frames under coverage instrumentation.
    string(APPEND CMAKE_CXX_FLAGS
           " -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer")
    string(APPEND CMAKE_C_FLAGS " -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer")
    # Line tables are all a crash report needs; full debug info made the fuzz build several times larger on disk.
    set(CMAKE_CXX_FLAGS_FUZZ "-O1 -gline-tables-only" CACHE STRING "" FORCE)
    set(CMAKE_C_FLAGS_FUZZ "-O1 -gline-tables-only" CACHE STRING "" FORCE)
    set(TARVO_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
  elseif(TARVO_FUZZ_FLAVOUR STREQUAL "check")
    set(CMAKE_CXX_FLAGS_FUZZ "-O0 -g0" CACHE STRING "" FORCE)
    set(CMAKE_C_FLAGS_FUZZ "-O0 -g0" CACHE STRING "" FORCE)
    set(TARVO_FUZZ_LINK_FLAGS -fsanitize=fuzzer)
  else()
    message(FATAL_ERROR "TARVO_FUZZ_FLAVOUR is fuzz or check, not ${TARVO_FUZZ_FLAVOUR}")
  endif()
  set(TARVO_BUILD_TESTS OFF)
  set(TARVO_BUILD_BENCH OFF)
  # fuzz/ itself is added at the end of the top CMakeLists.txt, once the libraries and link options exist.
endif()
