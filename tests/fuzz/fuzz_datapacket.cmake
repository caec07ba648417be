# Fuzz target of the XML data-packet reader of the in-memory dataset.
orv_fuzz(NAME fuzz_datapacket SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_datapacket.cpp DEPS orv::data)
