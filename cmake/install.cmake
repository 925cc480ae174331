# Install rules and the packages built from them with cpack:
#   cmake --install BUILD --prefix PREFIX
#   cpack --config BUILD/CPackConfig.cmake -G DEB   (or TGZ; ZIP for the Windows build)
include(GNUInstallDirs)

install(TARGETS flash810 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # The zip: the tool, how to use it, and its licence (with an extension Windows can open).
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(FILES ${PROJECT_BINARY_DIR}/man/flash810.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where Debian keeps a package's licence.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()
if(TARGET lpc810-sim)
  install(TARGETS lpc810-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/man/lpc810-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME flash810)
set(CPACK_PACKAGE_VENDOR "the flash810 developers")
set(CPACK_PACKAGE_CONTACT "the flash810 developers")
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
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # flash810_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
include(CPack)
