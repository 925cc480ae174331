# Run by cpack after it has made each package. Its zip and tarball list the files in the
# order the file system happens to give them, which differs between machines, so they
# are packed again here: files sorted by name, every time SOURCE_DATE_EPOCH (set by the
# project config file), and in the tarball root as owner when GNU tar is there.
if(CPACK_INCLUDE_TOPLEVEL_DIRECTORY)
  get_filename_component(base ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
  get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
else()
  set(base ${CPACK_TEMPORARY_DIRECTORY})
  set(top .)
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
find_program(TAR NAMES gtar tar)
if(TAR)
  execute_process(COMMAND ${TAR} --version OUTPUT_VARIABLE tarVersion ERROR_QUIET)
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$" AND tarVersion MATCHES "GNU tar")
    execute_process(
      COMMAND ${TAR} --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
              --mode=go-w --mtime=@${epoch} --file=- ${top}
      COMMAND gzip -9n
      WORKING_DIRECTORY ${base} OUTPUT_FILE ${package} RESULT_VARIABLE failed)
  elseif(package MATCHES "\\.zip$")
    # Only the files: cmake -E tar would add a folder's contents again. Unpacking makes
    # the folders.
    file(GLOB_RECURSE files RELATIVE ${base} ${CPACK_TEMPORARY_DIRECTORY}/*)
    list(SORT files)
    string(REPLACE ";" "\n" fileList "${files}")
    file(WRITE ${package}.list "${fileList}\n")
    execute_process(
      # With SOURCE_DATE_EPOCH it sets all of a file's times; --mtime sets only one.
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
              ${CMAKE_COMMAND} -E tar cf ${package} --format=zip --files-from=${package}.list
      WORKING_DIRECTORY ${base} RESULT_VARIABLE failed)
    file(REMOVE ${package}.list)
  else()
    continue()
  endif()
  if(failed)
    message(FATAL_ERROR "could not pack ${package} again in a fixed order: ${failed}")
  endif()
endforeach()
