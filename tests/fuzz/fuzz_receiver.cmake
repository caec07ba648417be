# Fuzz target of the accounting receiver's documents and reversal requests.
orv_fuzz(NAME fuzz_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_receiver.cpp DEPS orv::accounting_core Qt6::Core)
