# Each manual page renders without a single groff warning, fits a terminal 80 columns
# wide, carries the version, and has an entry for every option its program's usage
# summary lists.
#   cmake -DGROFF=groff -DVERSION=1.2.3 -DPAGES="a.1|b.1" -DPROGRAMS="a|b" -P man_pages.cmake
# PAGES and PROGRAMS pair up in order.

string(REPLACE "|" ";" pages "${PAGES}")
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(failures "")

foreach(page program IN ZIP_LISTS pages programs)
  get_filename_component(name ${page} NAME)
  execute_process(COMMAND ${GROFF} -man -ww -z ${page}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    string(APPEND failures "${name}: groff status ${status}:\n${err}\n")
  endif()

  # As man shows it in a terminal 80 columns wide, in plain characters: no line runs over
  # (a display line that does not fit, an indent that runs on too far).
  execute_process(COMMAND ${GROFF} -man -Tascii -rLL=80n -P-cbou ${page}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  string(REPEAT "[^\n]" 81 wider)
  string(REGEX MATCH "[^\n]*${wider}[^\n]*" wide "${text}")
  if(NOT status EQUAL 0 OR NOT wide STREQUAL "")
    string(APPEND failures "${name}: status ${status}; wider than 80 columns, first:\n${wide}\n")
  endif()

  file(READ ${page} source)
  if(NOT source MATCHES "\n?\\.TH [^\n]* \"flash810 ${VERSION}\"")
    string(APPEND failures "${name}: the .TH line does not name version ${VERSION}\n")
  endif()

  # The lines that open an entry: the one after each .TP or .TQ, with \- as a plain dash.
  string(REPLACE "\\-" "-" source "${source}")
  string(REGEX MATCHALL "\n\\.T[PQ]\n[^\n]*" entries "${source}")
  string(REPLACE ";" " " entries "${entries} ")

  # The options the program itself lists: flash810 on stderr, lpc810-sim on stdout.
  execute_process(COMMAND ${program} --help
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "[" " " usage " ${out}${err}")
  string(REGEX MATCHALL "[ \n]--?[a-z][a-z-]*" options "${usage}")
  list(TRANSFORM options STRIP)
  list(REMOVE_DUPLICATES options)
  list(LENGTH options count)
  if(count LESS 3)
    string(APPEND failures "${name}: found only ${count} options in ${program} --help: ${options}\n")
  endif()
  foreach(option IN LISTS options)
    if(NOT entries MATCHES "[ \"]${option}([ \",]|$)")
      string(APPEND failures "${name}: no entry for ${option}\n")
    endif()
  endforeach()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
