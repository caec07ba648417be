# bench_process: the form's query shown in the grid against the dataset alone, and the largest
# gap of the user-interface thread during a run (real server and receiver on loopback).
orv_executable(NAME bench_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_bench.cpp
  DEPS orv::process orv::library Qt6::Widgets Qt6::Sql)
add_dependencies(bench_process onmixtal-server accounting-receiver orv-db)
