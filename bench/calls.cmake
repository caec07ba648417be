# bench_calls: cheap calls (buscarfechaservidor) through the real onmixtal-server, its request log
# line on, against a bare Beast server answering the same bytes on as many I/O threads, both driven
# by wrk (64 keep-alive clients and 1); then a burst of 64 clients that close mid-call and the 503
# answers among the next 1 000 calls.
orv_executable(NAME bench_calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/calls_bench.cpp
  DEPS orv::server_core orv::dbtool orv::rpc orv::data Qt6::Sql Threads::Threads)
add_dependencies(bench_calls onmixtal-server)
