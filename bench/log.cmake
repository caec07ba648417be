# bench_log: error-log throughput in database and cached mode, and the cost of an append as the
# log row grows (SQLite always, PostgreSQL when ORV_PG_HOST is set).
orv_executable(NAME bench_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp
  DEPS orv::library_log orv::dbtool Qt6::Sql)
