# bench_load: the real server on loopback with a 20 000-entry demo database: a legitimate call's
# p99 with 1 000 idle keep-alive and 300 slow-header connections open against the idle server's,
# 64 clients of the entries provider against one (SQLite, and PostgreSQL when ORV_PG_HOST is set),
# and a flood of wrong passwords against the idle p99, with the server's memory growth.
orv_executable(NAME bench_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp
  DEPS orv::server_core orv::dbtool orv::rpc orv::data Qt6::Sql)
add_dependencies(bench_load onmixtal-server)
