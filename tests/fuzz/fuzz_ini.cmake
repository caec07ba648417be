# Fuzz target of the INI reader (sections and keys without regard to case, trimmed values).
orv_fuzz(NAME fuzz_ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ini.cpp DEPS orv::rtl)
