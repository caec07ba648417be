# Fuzz target of the client's provider decoder (one-pass reader against the document reader).
orv_fuzz(NAME fuzz_provider SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_provider.cpp DEPS orv::rpc)
