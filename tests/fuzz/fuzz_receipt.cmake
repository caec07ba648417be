# Fuzz target of the engine's reader of the accounting service's receipts.
orv_fuzz(NAME fuzz_receipt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_receipt.cpp DEPS orv::server_engine)
