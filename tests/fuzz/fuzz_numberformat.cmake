# Fuzz target of the number patterns, the general form and the float forms.
orv_fuzz(NAME fuzz_numberformat SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_numberformat.cpp DEPS orv::rtl)
