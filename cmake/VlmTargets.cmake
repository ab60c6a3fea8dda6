# vlm_add_test(<name> SOURCES <files...> [LIBS <targets...>] [RUNS <programs...>] [SERIAL])
# One GoogleTest executable in <build>/tests, its cases registered with CTest.
# RUNS names the programs of this build that the test starts as processes
# (found through VLM_TEST_BIN_DIR, see testing/): they are built first.
# SERIAL runs its cases alone, for tests whose requests carry large contents
# under a fixed time-out, which a fully loaded machine could exceed.
function(vlm_add_test name)
  if(NOT VLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;RUNS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vlm_test_support GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_RUNS)
    add_dependencies(${name} ${T_RUNS})
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600 RUN_SERIAL ${serial})
endfunction()

# vlm_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>] [RUNS <programs...>])
# One Google Benchmark program in <build>/benchmarks, run by hand, not by CTest.
# RUNS names the programs it starts as processes, as for vlm_add_test.
function(vlm_add_benchmark name)
  if(NOT VLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;RUNS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  if(B_RUNS)
    add_dependencies(${name} ${B_RUNS})
  endif()
endfunction()

# vlm_add_program(<name> SOURCES <files...> [LIBS <targets...>])
# One installed program in <build>/bin.
function(vlm_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
