# bench_scale: the entries provider opened into a client dataset against the raw statement and
# JSON of its rows in the same process (SQLite, and PostgreSQL when ORV_PG_HOST is set), and the
# server's resident memory over ten queries, and the host shell's batch run against the floor of
# a run (statement, JSON and XML document). 100 000 entries; 1 000 000 with ORV_BENCH_MILLION=1.
orv_executable(NAME bench_scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp
  DEPS orv::server_core orv::dbtool orv::rpc orv::data Qt6::Sql)
add_dependencies(bench_scale onmixtal-server accounting-receiver host-shell)
