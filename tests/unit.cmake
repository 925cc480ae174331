# Unit tests: the tool's layers against a scripted port, and the POSIX port on a pty.
set(unit_sources
  base/log_test.cpp
  link/target_test.cpp
  isp/isp_test.cpp
  app/flags_test.cpp
  app/run_test.cpp
)
# The real port on a Linux pseudo-terminal.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND unit_sources link/serial_posix_test.cpp)
endif()
add_executable(unit_tests ${unit_sources})
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(unit_tests PRIVATE app GTest::gtest_main GTest::gmock warnings)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_link_libraries(unit_tests PRIVATE util)
endif()
gtest_discover_tests(unit_tests PROPERTIES TIMEOUT 60)
