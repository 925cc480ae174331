# Install rules and the packages built from them with cpack:
#   cmake --install BUILD --prefix PREFIX
#   cpack --config BUILD/CPackConfig.cmake -G DEB   (or TGZ; ZIP for the Windows build)
include(GNUInstallDirs)

set(FLASH810_MAINTAINER "flash810 developers <flash810@example.org>" CACHE STRING
  "Maintainer of the Debian package: a name and an e-mail address")
if(NOT FLASH810_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "FLASH810_MAINTAINER must be \"Name <address>\", not \"${FLASH810_MAINTAINER}\"")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
find_package(Git QUIET)

# Folders the install makes get these modes whatever the umask, as do their entries in
# the packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(programs flash810)
if(TARGET lpc8xx)
  list(APPEND programs lpc8xx)
endif()
if(TARGET lpc810-sim)
  list(APPEND programs lpc810-sim)
endif()
install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The board test: the script a board owner runs (with lpc810-sim, for --sim) and its
# helper, which it finds in ../libexec/flash810 beside itself.
set(helpers "")
if(TARGET lpc810-sim)
  # Installed with its version filled in, for --version.
  configure_file(${PROJECT_SOURCE_DIR}/scripts/board-test.sh
    ${PROJECT_BINARY_DIR}/generated/flash810-board-test @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/generated/flash810-board-test
    DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS flash810-board RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/flash810)
  set(helpers ${CMAKE_INSTALL_LIBEXECDIR}/flash810/flash810-board)
endif()

if(WIN32)
  # The zip: the programs, how to use them, their manual pages as text (the reference:
  # Windows has no man), and the licence (with extensions Windows can open).
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  find_program(GROFF groff)
  if(GROFF)
    set(manTexts "")
    foreach(program IN ITEMS flash810 lpc8xx)
      if(NOT TARGET ${program})
        continue()
      endif()
      set(manText ${PROJECT_BINARY_DIR}/doc/${program}.txt)
      add_custom_command(OUTPUT ${manText}
        COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DPAGE=${PROJECT_BINARY_DIR}/man/${program}.1
                -DOUT=${manText} -P ${CMAKE_CURRENT_LIST_DIR}/man_text.cmake
        DEPENDS ${PROJECT_BINARY_DIR}/man/${program}.1 ${CMAKE_CURRENT_LIST_DIR}/man_text.cmake
        VERBATIM)
      list(APPEND manTexts ${manText})
    endforeach()
    add_custom_target(man-text ALL DEPENDS ${manTexts})
    install(FILES ${manTexts} DESTINATION doc)
  else()
    message(NOTICE "groff not found: the zip leaves out doc/flash810.txt (and lpc8xx.txt), "
                   "the manual pages as text (install groff-base)")
  endif()
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian_files.cmake)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # A stripped install (cpack, cmake --install --strip) also drops the compilers'
    # version strings, as Debian's own packages do.
    list(TRANSFORM programs PREPEND ${CMAKE_INSTALL_BINDIR}/ OUTPUT_VARIABLE installed)
    foreach(program IN LISTS installed helpers)
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"could not strip ${program}\")
  endif()
endif()")
    endforeach()
  endif()
endif()

set(CPACK_PACKAGE_NAME flash810)
set(CPACK_PACKAGE_VENDOR "the flash810 developers")
set(CPACK_PACKAGE_CONTACT "${FLASH810_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "flash programmer for NXP LPC810 microcontrollers (UART ISP boot loader)")
set(CPACK_PACKAGE_DESCRIPTION [[
flash810 writes a raw firmware image into the flash of an NXP LPC810
(ARM Cortex-M0+) through the chip's boot ROM in-system programming (ISP)
handler, over a USB-serial adapter or any other serial port. It can read
the image back to verify it, logs the whole serial dialogue, never hangs
waiting for the chip, and ends a failed run with one line saying what
failed and where.

Also included: lpc810-sim, a simulated LPC810 boot ROM on a
pseudo-terminal, to try the tool or test other ISP clients without a board.

Free software under the MIT licence.]])
if(TARGET lpc8xx)
  string(REPLACE [[Also included: lpc810-sim, a simulated LPC810 boot ROM on a
pseudo-terminal, to try the tool or test other ISP clients without a board.]]
    [[Also included: lpc8xx, which does the whole job on a board in one
command: it reads ELF, Intel HEX, S-record and raw files, sets the
vector table checksum, resets the chip into ISP mode through the
adapter's DTR and RTS lines, writes in large blocks, verifies without
reading back, and starts the program; it also reads, erases and
identifies LPC81x/LPC82x chips. And lpc810-sim, a simulated LPC810 boot
ROM on a pseudo-terminal, to try the tools or test other ISP clients
without a board.]] CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # flash810_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Times in every archive from SOURCE_DATE_EPOCH, set there unless the caller has.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_config.cmake.in
  ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_post.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
include(CPack)
