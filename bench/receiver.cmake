# bench_receiver: the reference accounting service taking a voucher of 100 000 lines (1 000 000
# with ORV_BENCH_MILLION=1), against one bare pass of the XML reader over the same bytes; and the
# real accounting-receiver's peak memory during one submit and eight at once against the document.
orv_executable(NAME bench_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_bench.cpp DEPS orv::accounting_core)
add_dependencies(bench_receiver accounting-receiver)
