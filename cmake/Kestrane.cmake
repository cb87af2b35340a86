# Build helpers shared by every component: warnings (errors in the test and CI builds),
# optional sanitizers, one static library per component and one GoogleTest binary per test folder.

# Warnings are always on. KESTRANE_WERROR (scripts/test and .ci/run turn it on) makes them
# errors; a plain user build leaves it off, so a new compiler's new warning never stops a build.
# GCC 12's flow-based warnings fire on false positives inside the standard library once the
# optimiser inlines it (-Wrestrict in std::string concatenation at -O2 and up, and friends);
# they stay warnings even with KESTRANE_WERROR, so the optimised CI build keeps building.
set(KESTRANE_WARNINGS -Wall -Wextra -Wpedantic)
if(KESTRANE_WERROR)
  list(APPEND KESTRANE_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KESTRANE_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
         -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=free-nonheap-object)
  endif()
endif()
# GCC takes a source that a unity batch includes for a header, and warns when a class defined
# there has a member of a type from the source's anonymous namespace (-Wsubobject-linkage: two
# sources that include one header would see two such types). Each source is in one batch only,
# so the warning says nothing there.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KESTRANE_WARNINGS -Wno-subobject-linkage)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the GUARDED_BY / REQUIRES annotations of common/thread_annotations.h.
  list(APPEND KESTRANE_WARNINGS -Wthread-safety)
endif()

# KESTRANE_SANITIZE: "address" (AddressSanitizer with UndefinedBehaviorSanitizer), "thread"
# (ThreadSanitizer) or OFF. ON is taken as address.
string(TOLOWER "${KESTRANE_SANITIZE}" kestrane_sanitize)
if(kestrane_sanitize STREQUAL "address" OR kestrane_sanitize STREQUAL "on")
  set(KESTRANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
elseif(kestrane_sanitize STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model std::atomic_thread_fence, which
  # Boost.Asio's headers use; the warning is about those headers, not about our code.
  set(KESTRANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
elseif(kestrane_sanitize STREQUAL "off" OR kestrane_sanitize STREQUAL "")
  set(KESTRANE_SANITIZER_FLAGS)
else()
  message(FATAL_ERROR "KESTRANE_SANITIZE must be address, thread or OFF, not '${KESTRANE_SANITIZE}'")
endif()

# Unity builds (the standard CMAKE_UNITY_BUILD=ON, batches of CMAKE_UNITY_BUILD_BATCH_SIZE
# sources): each target's sources are compiled a batch at a time, so the third-party headers
# they share (nlohmann/json, fmt, the standard library, GoogleTest) are parsed, and their
# templates compiled, once per batch instead of once per source. The cold builds turn it on
# (scripts/run, CI); a development tree leaves it off, so that touching a source rebuilds that
# source alone. A source that cannot share a batch (its file-local names clash with another's)
# carries SKIP_UNITY_BUILD_INCLUSION where its target is declared.

function(kestrane_target_options target)
  target_compile_options(${target} PRIVATE ${KESTRANE_WARNINGS})
  if(KESTRANE_SANITIZER_FLAGS)
    target_compile_options(${target} PRIVATE ${KESTRANE_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${KESTRANE_SANITIZER_FLAGS})
  endif()
endfunction()

# kestrane_component(NAME name SOURCES ... DEPS ...)
# Defines the static library kestrane_<name>; DEPS are linked publicly so that a
# component's users see what it builds on, and nothing else.
function(kestrane_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target kestrane_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  kestrane_target_options(${target})
endfunction()

# kestrane_executable(NAME name SOURCES ... DEPS ...)
function(kestrane_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  kestrane_target_options(${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY KESTRANE_PROGRAMS ${ARG_NAME})
endfunction()

# kestrane_test(NAME name SOURCES ... DEPS ... [LABELS label...])
# One GoogleTest binary; every test case becomes a CTest test carrying the labels: `unit`
# (the default) or `e2e`, plus `threads` for tests that run threads (the ThreadSanitizer
# build runs `ctest -L threads`). LABEL is an older spelling of LABELS.
function(kestrane_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS;LABEL" ${ARGN})
  set(labels ${ARG_LABELS} ${ARG_LABEL})
  if(NOT labels)
    set(labels unit)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kestrane_target_options(${ARG_NAME})
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    ${ARG_UNPARSED_ARGUMENTS})
  # gtest_discover_tests flattens a list-valued property, so the labels are set by a file that
  # CTest reads after the discovered tests (${ARG_NAME}_TESTS lists them).
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake)
  file(WRITE ${script}
    "foreach(test IN LISTS ${ARG_NAME}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  foreach(label IN LISTS labels)
    set_property(GLOBAL APPEND PROPERTY KESTRANE_TESTS_${label} ${ARG_NAME})
  endforeach()
endfunction()

# kestrane_build_groups(): targets that build only part of the tree, so a CI step compiles no
# more than it runs: `programs` (the service, the client, the tools and, when on, the
# benchmarks) and `<label>_tests` for each test label (`unit_tests`, `e2e_tests`,
# `threads_tests`: the test binaries carrying that label, and what they run). Called once, after
# every directory that declares programs or tests.
function(kestrane_build_groups)
  get_property(programs GLOBAL PROPERTY KESTRANE_PROGRAMS)
  add_custom_target(programs)
  if(programs)
    add_dependencies(programs ${programs})
  endif()
  foreach(label unit e2e threads)
    get_property(binaries GLOBAL PROPERTY KESTRANE_TESTS_${label})
    add_custom_target(${label}_tests)
    if(binaries)
      add_dependencies(${label}_tests ${binaries})
    endif()
  endforeach()
endfunction()
