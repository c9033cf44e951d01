# tavmir_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# Declares the static library tavmir_<name>. DEPS are its public link
# dependencies (the modules its public headers include); PRIVATE_DEPS are
# libraries only its .cpp files use. Every *_test.cpp beside the module's
# CMakeLists.txt is built into tavmir_<name>_test and registered with ctest
# under the label "unit".
function(tavmir_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  add_library(tavmir_${name} STATIC ${M_SOURCES})
  target_include_directories(tavmir_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavmir_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND BUILD_TESTING)
    add_executable(tavmir_${name}_test ${tests})
    target_link_libraries(tavmir_${name}_test PRIVATE tavmir_${name} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(tavmir_${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS unit ENVIRONMENT "TAVMIR_SHARED=${PROJECT_SOURCE_DIR}/../shared")
  endif()
endfunction()
