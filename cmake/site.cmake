# Helpers shared by every package.
#
# site_library(NAME SOURCES a.cpp b.cpp DEPS site::base ...)
#   Defines the library site_NAME with alias site::NAME, include root src/
#   (so headers are included as "base/error.h") and our warning flags.
# site_test(NAME SOURCES a_test.cpp DEPS ... [LABELS ...])
#   Defines a GoogleTest binary NAME registered with gtest_discover_tests.

set(SITE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Checks the locking that base/mutex.h's annotations state.
  list(APPEND SITE_WARNINGS -Wthread-safety)
endif()

set(SITE_SANITIZE_FLAGS "")
if(SITE_SANITIZE)
  # vptr checks are off: they report Boost.System's static error categories as
  # objects of the wrong type (seen in the accept-failure test of the server).
  set(SITE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_compile_options(${SITE_SANITIZE_FLAGS})
  add_link_options(${SITE_SANITIZE_FLAGS})
endif()
if(SITE_TSAN)
  if(SITE_SANITIZE)
    message(FATAL_ERROR "SITE_TSAN and SITE_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's handler invocation uses std::atomic_thread_fence, which TSan
    # does not model; g++ warns about every use.
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(SITE_FUZZ)
  # Instrument everything for coverage; the fuzz targets add -fsanitize=fuzzer at link time.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(site_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(site_${name} INTERFACE)
    target_include_directories(site_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(site_${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(site_${name} STATIC ${ARG_SOURCES})
    target_include_directories(site_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(site_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(site_${name} PRIVATE ${SITE_WARNINGS})
  endif()
  add_library(site::${name} ALIAS site_${name})
endfunction()

function(site_test name)
  if(NOT SITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${SITE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE SITE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SITE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# site_fuzzer(NAME SOURCES f.cpp DEPS ...): a libFuzzer binary, and a ctest entry
# that runs it for a few seconds over its seed corpus (fuzz/corpus/NAME if present).
function(site_fuzzer name)
  if(NOT SITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${PROJECT_BINARY_DIR}/fuzz-work/${name})
  add_test(NAME fuzz.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzzer.sh $<TARGET_FILE:${name}> ${work} ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
