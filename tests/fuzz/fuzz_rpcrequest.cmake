# Fuzz target of the request decoder: JSON-RPC requests, variants, provider openings, dispatch.
orv_fuzz(NAME fuzz_rpcrequest SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rpcrequest.cpp DEPS orv::rpc)
