# The README's usage block must be exactly what `flash810 -h` prints on standard error.
#   cmake -DEXE=path/to/flash810 -DREADME=README.md -P readme_usage.cmake

file(READ ${README} readme)
set(opening "```\nUsage of flash810:\n")
string(FIND "${readme}" "${opening}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README}: no fenced block starting with \"Usage of flash810:\"")
endif()
string(LENGTH "${opening}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${readme}" ${at} -1 rest)
string(FIND "${rest}" "```" closing)
if(closing EQUAL -1)
  message(FATAL_ERROR "${README}: the usage block is not closed")
endif()
string(SUBSTRING "${rest}" 0 ${closing} block)

execute_process(COMMAND ${EXE} -h
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT out STREQUAL "")
  message(FATAL_ERROR "flash810 -h: status ${status} (want 2), stdout \"${out}\" (want nothing)")
endif()
# The tool names itself as it was called; the README calls it flash810.
set(want "Usage of ${EXE}:\n${block}")
if(NOT err STREQUAL want)
  message(FATAL_ERROR "README.md's usage block differs from what flash810 -h prints.\n"
                      "--- README (after the first line):\n${block}"
                      "--- flash810 -h:\n${err}")
endif()
