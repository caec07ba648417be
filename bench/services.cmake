# bench_services: GenerarRMT's serialised allocation against the same three statements without a
# transaction (SQLite always, PostgreSQL when ORV_PG_HOST is set), and LocalQuerys after the
# first load against four locate calls on the same datasets.
orv_executable(NAME bench_services SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_bench.cpp
  DEPS orv::library orv::dbtool Qt6::Sql)
