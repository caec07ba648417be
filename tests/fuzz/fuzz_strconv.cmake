# Fuzz target of text read as numbers, integers, dates and times under both regional settings.
orv_fuzz(NAME fuzz_strconv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_strconv.cpp DEPS orv::rtl)
