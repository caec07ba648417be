# bench_scale: the entries provider opened into a client dataset against the statement through
# SQLite's C API (libpq on PostgreSQL) and the JSON of its rows by a plain writer, in the same
# process (SQLite, and PostgreSQL when ORV_PG_HOST is set), and the server's resident memory over
# ten queries, and the host shell's batch run against the floor of a run (statement, JSON and XML
# document, every round printed). 100 000 entries; 1 000 000 with ORV_BENCH_MILLION=1.
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
orv_executable(NAME bench_scale SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp
  DEPS orv::server_core orv::dbtool orv::rpc orv::data Qt6::Sql SQLite::SQLite3 PostgreSQL::PostgreSQL)
add_dependencies(bench_scale onmixtal-server accounting-receiver host-shell)
