# Fuzz target of the date-time patterns, with regional formats taken from the input too.
orv_fuzz(NAME fuzz_dateformat SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dateformat.cpp DEPS orv::rtl)
