# bench_engine: a run of 100 000 demo entries through the run engine against the real receiver,
# with and without the process-record updates, and the run's time split by step.
orv_executable(NAME bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp
  DEPS orv::server_engine orv::dbtool Qt6::Sql)
add_dependencies(bench_engine accounting-receiver)
