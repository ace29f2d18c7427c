# Turns a scdoc source into a manual page:
#   cmake -DSCDOC=... -DSOURCE=... -DOUTPUT=... -P run_scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc could not read ${SOURCE}")
endif()
