# cmake -DLIBRARY=<file> -DNM=<nm> -DOBJDUMP=<objdump> -DVERSION=<a.b.c.d> -P checkexports.cmake
# A board access library exports exactly the 14 iolb_ functions, carries its
# file version as text and names its major version in its SONAME.
set(expected
  iolb_board_close iolb_board_getboardinfo iolb_board_getcurframeno iolb_board_isconnected
  iolb_board_open iolb_board_pulser_isbusy iolb_board_pulser_pulse iolb_board_pulser_terminate
  iolb_board_setcallback iolb_read_inport iolb_read_outbit iolb_read_outport iolb_write_delayOff
  iolb_write_outbit)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found)
foreach(line ${lines})
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${found}\ninstead of\n  ${expected}")
endif()

file(STRINGS ${LIBRARY} marker REGEX "^KELDA-FILE-VERSION=")
if(NOT marker STREQUAL "KELDA-FILE-VERSION=${VERSION}")
  message(FATAL_ERROR "${LIBRARY}: version marker '${marker}', expected ${VERSION}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump)
get_filename_component(base ${LIBRARY} NAME)
string(REGEX REPLACE "\\.so.*$" "" stem "${base}")
string(REGEX REPLACE "\\..*$" "" major "${VERSION}")
if(NOT dump MATCHES "SONAME +${stem}\\.so\\.${major}\n")
  message(FATAL_ERROR "${LIBRARY}: SONAME is not ${stem}.so.${major}")
endif()
message(STATUS "${base}: 14 exports, version ${VERSION}")
