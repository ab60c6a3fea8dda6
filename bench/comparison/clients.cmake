# The store clients behind bench::client, included from bench/CMakeLists.txt
# (paths relative to bench/).
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

add_library(vlmbench_clients STATIC
  comparison/client_factory.cpp
  comparison/local_client.cpp
  comparison/vlm_client.cpp
  comparison/memcached_client.cpp
  comparison/redis_client.cpp)
target_link_libraries(vlmbench_clients PUBLIC vlmbench_config vlm::api memcache::memcache PRIVATE PkgConfig::HIREDIS)

vlm_add_test(client_test SOURCES comparison/client_test.cpp LIBS vlmbench_clients)
vlm_add_test(client_factory_test SOURCES comparison/client_factory_test.cpp LIBS vlmbench_clients)
vlm_add_test(local_client_test SOURCES comparison/local_client_test.cpp LIBS vlmbench_clients)
vlm_add_test(memcached_client_test SOURCES comparison/memcached_client_test.cpp LIBS vlmbench_clients)
vlm_add_test(redis_client_test SOURCES comparison/redis_client_test.cpp LIBS vlmbench_clients)
# The database client's tests run the node built here (bin/vlmd).
if(VLM_BUILD_TESTS AND TARGET vlmd)
  vlm_add_test(vlm_client_test SOURCES comparison/vlm_client_test.cpp LIBS vlmbench_clients)
  add_dependencies(vlm_client_test vlmd)
  add_dependencies(client_test vlmd)
  add_dependencies(client_factory_test vlmd)
endif()

# Operations per second of the redis client, set against redis-benchmark;
# run by hand, not by CTest.
if(VLM_BUILD_TESTS)
  find_package(benchmark REQUIRED)
  add_executable(redis_client_benchmark comparison/redis_client_benchmark.cpp)
  target_link_libraries(redis_client_benchmark PRIVATE vlmbench_clients vlm_test_support benchmark::benchmark)
  set_target_properties(redis_client_benchmark PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endif()
