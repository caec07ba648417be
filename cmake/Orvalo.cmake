# Small helpers so that every folder declares its target in one call.

set(ORV_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(ORV_WERROR)
  list(APPEND ORV_WARNINGS -Werror)
endif()

if(ORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORV_TSAN)
  if(ORV_SANITIZE)
    message(FATAL_ERROR "ORV_TSAN and ORV_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC notes that ThreadSanitizer does not model std::atomic_thread_fence (used inside the
    # standard library's shared_ptr); that note is no fault of ours.
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(ORV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# orv_library(NAME <name> [SHARED] SOURCES ... [DEPS ...]) : library with our warnings and an
# alias orv::<name>; its headers are included as "<folder>/<file>.h" from src/.
function(orv_library)
  cmake_parse_arguments(A "SHARED" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${A_SOURCES})
    # Installed beside the other private libraries (cmake/Install.cmake).
    set_target_properties(${A_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    add_library(${A_NAME} STATIC ${A_SOURCES})
  endif()
  add_library(orv::${A_NAME} ALIAS ${A_NAME})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# orv_executable(NAME <name> SOURCES ... [DEPS ...])
function(orv_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  set_target_properties(${A_NAME} PROPERTIES INSTALL_RPATH "${ORV_EXECUTABLE_RUNPATH}")
endfunction()

# orv_install(TARGETS ... COMPONENT <c>) : programs to <bindir>, shared libraries to the private
# library folder, as part of one package (deploy/packaging.cmake).
function(orv_install)
  cmake_parse_arguments(A "" "COMPONENT" "TARGETS" ${ARGN})
  install(TARGETS ${A_TARGETS} COMPONENT ${A_COMPONENT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${ORV_INSTALL_PKGLIBDIR} NAMELINK_SKIP)
endfunction()

# orv_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...]) : one GoogleTest binary, one CTest entry.
# Tests run headless; QT_QPA_PLATFORM is set to offscreen for every test.
function(orv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  if(ORV_TSAN)
    # Child processes started by fork() (see the file): a clone() sharing memory unsettles the runtime.
    target_sources(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_clone.cpp)
  endif()
  target_compile_options(${A_NAME} PRIVATE ${ORV_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ORV_BUILD_DIR=${PROJECT_BINARY_DIR};ORV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# orv_fuzz(NAME <name> SOURCES ... [DEPS ...]) : a libFuzzer target, built only with ORV_FUZZ.
function(orv_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORV_FUZZ_TARGETS ${A_NAME})
endfunction()
