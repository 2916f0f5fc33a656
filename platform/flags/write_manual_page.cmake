# Writes the manual page of PROGRAM (what its --help-man prints) to OUTPUT,
# and fails when the program does. Run by tolvaren_manual_page.
execute_process(COMMAND ${PROGRAM} --help-man
  OUTPUT_FILE ${OUTPUT}.tmp
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} --help-man failed (${status}): ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
