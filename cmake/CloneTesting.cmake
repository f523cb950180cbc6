# clone_add_tests(<name> [SUBFOLDERS] LIBS <libs...>)
# Builds every *_test.cpp of the calling folder (and, with SUBFOLDERS, of its
# subfolders one level down) into one GoogleTest program named <name> and
# registers its tests with CTest.
include_guard(GLOBAL)
if(CLONE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# clone_test_program(<target>): what every test program shares. Test sources
# compile lighter than the product (-O1, line tables only) and share one
# precompiled header of GoogleTest and the standard headers most tests use.
function(clone_test_program target)
  target_compile_options(${target} PRIVATE -O1 -g1)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <chrono> <cstdint> <cstring> <filesystem> <fstream>
                            <functional> <map> <memory> <string> <thread> <vector>)
endfunction()

# With CLONE_TSAN only the test sources that hold threaded tests (a test whose
# name says Thread, Concurren or Duplex) are built: the ThreadSanitizer run
# runs only those. The programs made of them are gathered in the global
# property CLONE_THREADED_TEST_PROGRAMS (the target threaded_tests builds them).
function(clone_threaded_test_sources out)
  set(kept)
  foreach(source ${ARGN})
    file(STRINGS ${source} threaded REGEX "^TEST.*(Thread|Concurren|Duplex)")
    if(threaded)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(clone_add_tests name)
  if(NOT CLONE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SUBFOLDERS" "" "LIBS;SOURCES" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(ARG_SUBFOLDERS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/*/*_test.cpp)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${patterns})
  if(CLONE_TSAN)
    clone_threaded_test_sources(test_sources ${test_sources})
    if(NOT test_sources)
      return()
    endif()
  endif()
  if(NOT test_sources AND NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${test_sources} ${ARG_SOURCES})
  if(CLONE_TSAN)
    set_property(GLOBAL APPEND PROPERTY CLONE_THREADED_TEST_PROGRAMS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} clone_testing GTest::gtest GTest::gtest_main Threads::Threads)
  clone_test_program(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
