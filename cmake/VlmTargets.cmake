# vlm_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable in <build>/tests, its cases registered with CTest.
# Tests find the built programs through VLM_TEST_BIN_DIR (see testing/).
function(vlm_add_test name)
  if(NOT VLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vlm_test_support GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
endfunction()

# vlm_add_program(<name> SOURCES <files...> [LIBS <targets...>])
# One installed program in <build>/bin.
function(vlm_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
