# `lpc810-sim --version` prints the project's version on standard output, status 0.
#   cmake -DSIM=path/to/lpc810-sim -DVERSION=1.2.3 -P sim_version.cmake
execute_process(COMMAND ${SIM} --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "lpc810-sim ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "lpc810-sim --version: status ${status}, stdout \"${out}\", "
                      "stderr \"${err}\"; want status 0 and \"lpc810-sim ${VERSION}\"")
endif()
