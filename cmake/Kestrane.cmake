# Build helpers shared by every component: warnings as errors, optional sanitizers,
# one static library per component and one GoogleTest binary per test folder.

set(KESTRANE_WARNINGS -Wall -Wextra -Wpedantic -Werror)
set(KESTRANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

function(kestrane_target_options target)
  target_compile_options(${target} PRIVATE ${KESTRANE_WARNINGS})
  if(KESTRANE_SANITIZE)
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
endfunction()

# kestrane_test(NAME name SOURCES ... DEPS ... [LABEL unit|e2e])
# One GoogleTest binary; every test case becomes a CTest test carrying the label.
function(kestrane_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kestrane_target_options(${ARG_NAME})
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    ${ARG_UNPARSED_ARGUMENTS})
endfunction()
