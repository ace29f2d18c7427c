# Runs one example program as the README shows it: on a machine that has the
# client's settings (samples/machine.reg, put there by avconfig), it exports
# into a copy of the sample configuration and imports the sample; then once
# more with an import file that does not exist, which it must report.
# -DEMULATOR= (Wine for the Windows build) -DAVCONFIG= -DEXAMPLE= -DSAMPLES= -DWORK=
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run expected_status)
  execute_process(COMMAND ${EMULATOR} ${ARGN} WORKING_DIRECTORY "${SAMPLES}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "${ARGN}: exit status ${status}, not ${expected_status}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(0 "${AVCONFIG}" reg import machine.reg)
file(COPY_FILE "${SAMPLES}/configuration.xml" "${WORK}/exported.xml")
run(0 "${EXAMPLE}" "${WORK}/exported.xml" "${SAMPLES}/configuration.xml")
file(READ "${WORK}/exported.xml" exported)
if(NOT exported MATCHES "<antivirus>")
  message(FATAL_ERROR "the export wrote no antivirus element:\n${exported}")
endif()
if(NOT out MATCHES "exported .*imported ")
  message(FATAL_ERROR "the example did not report both operations:\n${out}")
endif()

run(1 "${EXAMPLE}" "${WORK}/exported.xml" "${WORK}/missing.xml")
if(NOT err MATCHES "ImportFromXml failed for [^\n]*missing.xml\n  the module's log: [^\n]*KX_CONFIGD.log")
  message(FATAL_ERROR "the failed import was not reported with the log:\n${err}")
endif()
file(READ "${WORK}/KX_CONFIGD.log" log)
if(NOT log MATCHES "DEBUG Failed to parse config file \\([^\n]*missing.xml\\)")
  message(FATAL_ERROR "the module's log does not tell why the import failed:\n${log}")
endif()
