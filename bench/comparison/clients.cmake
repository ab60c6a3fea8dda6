# The store clients behind bench::client, included from bench/CMakeLists.txt
# (paths relative to bench/).
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

add_library(vlmbench_clients STATIC
  comparison/client_factory.cpp
  comparison/local_client.cpp
  comparison/vlm_client.cpp
  comparison/memcached_client.cpp
  comparison/redis_client.cpp
  comparison/citrusleaf_client.cpp)
target_link_libraries(vlmbench_clients PUBLIC vlmbench_config vlm::api memcache::memcache
  PRIVATE PkgConfig::HIREDIS citrusleaf::citrusleaf)

vlm_add_test(client_test SOURCES comparison/client_test.cpp LIBS vlmbench_clients RUNS vlmd aerospike_test_node)
vlm_add_test(client_factory_test SOURCES comparison/client_factory_test.cpp LIBS vlmbench_clients
  RUNS vlmd aerospike_test_node)
vlm_add_test(citrusleaf_client_test SOURCES comparison/citrusleaf_client_test.cpp LIBS vlmbench_clients
  RUNS aerospike_test_node)
vlm_add_test(local_client_test SOURCES comparison/local_client_test.cpp LIBS vlmbench_clients)
vlm_add_test(memcached_client_test SOURCES comparison/memcached_client_test.cpp LIBS vlmbench_clients)
vlm_add_test(redis_client_test SOURCES comparison/redis_client_test.cpp LIBS vlmbench_clients)
vlm_add_test(vlm_client_test SOURCES comparison/vlm_client_test.cpp LIBS vlmbench_clients RUNS vlmd)

# Operations per second of the redis client, set against redis-benchmark.
vlm_add_benchmark(redis_client_benchmark SOURCES comparison/redis_client_benchmark.cpp
  LIBS vlmbench_clients vlm_test_support)
