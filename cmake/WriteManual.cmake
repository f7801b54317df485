# cmake -DPROGRAM=lumotrek -DMANUAL=lumotrek.1 -DCOMPLETION=FILE -P WriteManual.cmake
# Writes the manual page (and MANUAL.gz beside it) and the bash completion
# from the program's own command table.
foreach(step "--man;${MANUAL}" "--bash-completion;${COMPLETION}")
  list(GET step 0 option)
  list(GET step 1 file)
  execute_process(COMMAND "${PROGRAM}" help ${option} OUTPUT_FILE "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} help ${option} failed (${rc})")
  endif()
endforeach()
# gzip -n: no name or time in the header, so the same page packs the same.
execute_process(COMMAND gzip -9 -n -f -k "${MANUAL}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${MANUAL} failed (${rc})")
endif()
