# Number and date-time patterns against the standard library's plain formatting.
orv_executable(NAME bench_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_bench.cpp DEPS orv::rtl)
