# Fuzz target of a call's answer read as it arrives against the same answer read whole.
orv_fuzz(NAME fuzz_callresponse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_callresponse.cpp DEPS orv::rpc)
