# Fuzz target of the host filter-string parse.
orv_fuzz(NAME fuzz_filterparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_filterparse.cpp DEPS orv::plugin_core)
