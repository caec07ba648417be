# bench_sql: SQuery::open reading 200 000 entry-shaped rows from SQLite (and PostgreSQL when
# ORV_PG_HOST is set) against iterating the same statement with QSqlQuery alone.
orv_executable(NAME bench_sql SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql_bench.cpp DEPS orv::data orv::dbtool Qt6::Sql)
