# bench_data: dataset locate through the hash index vs a linear search, loading 200 000 entry-shaped
# rows from SQLite vs iterating the query with QSqlQuery alone, memory of the loaded rows.
orv_executable(NAME bench_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_bench.cpp DEPS orv::data Qt6::Sql)
