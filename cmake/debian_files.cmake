# What a package for a POSIX system carries beside the programs: the manual pages and
# the changelog gzip-compressed the way Debian wants them (-9, without name or time, so
# two builds give the same bytes), the licence in Debian's machine-readable copyright
# format, the README (flash810(1) sends readers there for the wiring), and bash
# completion for each program.
find_program(GZIP gzip REQUIRED)

set(manPages ${PROJECT_BINARY_DIR}/man/flash810.1)
set(completions ${PROJECT_SOURCE_DIR}/completion/flash810)
if(TARGET lpc8xx)
  list(APPEND manPages ${PROJECT_BINARY_DIR}/man/lpc8xx.1)
  list(APPEND completions ${PROJECT_SOURCE_DIR}/completion/lpc8xx)
endif()
if(TARGET lpc810-sim)
  list(APPEND manPages ${PROJECT_BINARY_DIR}/man/lpc810-sim.1
    ${PROJECT_BINARY_DIR}/man/flash810-board-test.1)
  list(APPEND completions ${PROJECT_SOURCE_DIR}/completion/lpc810-sim)
endif()

set(compressed "")
foreach(page IN LISTS manPages)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP} -9n -c ${page} > ${page}.gz
    DEPENDS ${page} VERBATIM)
  list(APPEND compressed ${page}.gz)
endforeach()
set(changelogGz ${PROJECT_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelogGz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package
  COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG > ${changelogGz}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG VERBATIM)
add_custom_target(package-files ALL DEPENDS ${compressed} ${changelogGz})

# The licence text from LICENSE, one space in, "." for an empty line; the holder from
# its copyright line.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licenseLines)
set(licenseText "")
set(copyrightHolder "")
set(inText FALSE)
foreach(line IN LISTS licenseLines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(copyrightHolder "${CMAKE_MATCH_1}")
    set(inText TRUE)
  elseif(inText AND line STREQUAL "" AND licenseText STREQUAL "")
    # the blank line between the copyright line and the text
  elseif(inText AND line STREQUAL "")
    string(APPEND licenseText " .\n")
  elseif(inText)
    string(APPEND licenseText " ${line}\n")
  endif()
endforeach()
if(copyrightHolder STREQUAL "" OR licenseText STREQUAL "")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence text")
endif()
string(REGEX REPLACE "\n$" "" licenseText "${licenseText}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/package/copyright @ONLY)

install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/package/copyright ${changelogGz} ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
