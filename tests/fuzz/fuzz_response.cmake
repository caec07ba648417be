# Fuzz target of the service-response formatter of the process form (document-type refusal,
# parse, pretty-print, parse again).
orv_fuzz(NAME fuzz_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_response.cpp DEPS orv::process)
