# Wire-protocol benchmarks: a late-bound call against a bare HTTP handler, and a 200 000-row
# provider answer against the same statement run directly on SQLite.
orv_executable(NAME bench_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cpp
  DEPS orv::server_core orv::rpc orv::data Qt6::Core Qt6::Sql PkgConfig::HTTPLIB Threads::Threads)
target_compile_definitions(bench_rpc PRIVATE ORV_DB_TOOL="$<TARGET_FILE:orv-db>")
add_dependencies(bench_rpc orv-db)
