# The library data module TDtmGnLibre (target library), over the error log and the utilities.
orv_library(NAME library SOURCES ${CMAKE_CURRENT_LIST_DIR}/gnlibre.cpp ${CMAKE_CURRENT_LIST_DIR}/gnlibre.h
  DEPS orv::library_log orv::library_report orv::library_services orv::data orv::library_utils orv::rtl Qt6::Core)
