# Renders a manual page as plain text for the Windows zip: what man shows in a terminal
# 80 columns wide, in ASCII without bold or underline, with the CRLF line ends every
# Windows editor shows as lines.
#   cmake -DGROFF=groff -DPAGE=flash810.1 -DOUT=flash810.txt -P man_text.cmake
# A character groff cannot show in ASCII makes it warn and leave the character out, so
# every warning fails here; the ones the pages use get a stand-in first.
set(standIns ${OUT}.tmac)
file(WRITE ${standIns} ".fchar \\[*m] u\n")
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${standIns} ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
file(REMOVE ${standIns})
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE} as text (status ${status}):\n${err}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
