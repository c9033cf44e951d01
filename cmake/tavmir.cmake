# tavmir_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# Declares the static library tavmir_<name>. DEPS are its public link
# dependencies (the modules its public headers include); PRIVATE_DEPS are
# libraries only its .cpp files use. Every *_test.cpp beside the module's
# CMakeLists.txt is built into tavmir_<name>_test and registered with ctest
# under the label "unit" (cross-built tests as one entry per program).
# Tests named *_x11_test.cpp, *_posix_test.cpp (and the other Linux APIs)
# build only on Linux, *_win_test.cpp only on Windows.
function(tavmir_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  add_library(tavmir_${name} STATIC ${M_SOURCES})
  target_include_directories(tavmir_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavmir_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Tests of one platform's files run on that platform only.
  if(WIN32)
    list(FILTER tests EXCLUDE REGEX "_(x11|posix|linux|pulse|xtest|gtk)_test\\.cpp$")
  else()
    list(FILTER tests EXCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(tavmir_${name}_test ${tests})
    target_link_libraries(tavmir_${name}_test PRIVATE tavmir_${name} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(WIN32)
      # Windows tests run tavmir_test_child.exe (src/base) as their child
      # program and as the stand-in for other programs.
      add_dependencies(tavmir_${name}_test tavmir_test_child)
    endif()
    if(CMAKE_CROSSCOMPILING)
      # One entry per program: starting a program under the emulator (wine)
      # costs far more than its cases do.
      add_test(NAME tavmir_${name}_test COMMAND tavmir_${name}_test)
      set_tests_properties(tavmir_${name}_test PROPERTIES LABELS unit
                           ENVIRONMENT "TAVMIR_SHARED=${PROJECT_SOURCE_DIR}/../shared")
      # Tests of the platform's own files share one desktop (the pointer,
      # topmost windows, the clipboard): one such program at a time.
      list(FILTER tests INCLUDE REGEX "_win_test\\.cpp$")
      if(tests)
        set_tests_properties(tavmir_${name}_test PROPERTIES RESOURCE_LOCK desktop)
      endif()
    else()
      gtest_discover_tests(tavmir_${name}_test DISCOVERY_MODE PRE_TEST
                           PROPERTIES LABELS unit ENVIRONMENT "TAVMIR_SHARED=${PROJECT_SOURCE_DIR}/../shared")
    endif()
  endif()
endfunction()
