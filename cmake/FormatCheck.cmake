# Targets "format-check" (reports every line that differs from .clang-format's
# layout and fails) and "format" (rewrites the sources in place), and the
# ctest check "format" (label structure) with clang-format 14.
#
# Included from the top-level CMakeLists.txt it defines the targets; the targets
# run this same file as a script (cmake -P), which lists the tracked C++ sources
# at build time, so files added later are covered without reconfiguring.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: KELDA_FORMAT_MODE (check|fix), KELDA_CLANG_FORMAT, KELDA_SOURCE_DIR.
  set(files "")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND ${git_program} ls-files -- "*.cpp" "*.h"
                    WORKING_DIRECTORY ${KELDA_SOURCE_DIR}
                    RESULT_VARIABLE git_result OUTPUT_VARIABLE git_output ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_result EQUAL 0 AND NOT git_output STREQUAL "")
      string(REPLACE "\n" ";" files "${git_output}")
    endif()
  endif()
  if(NOT files)
    # Not a git checkout (an unpacked source archive): walk the source folders.
    file(GLOB_RECURSE files RELATIVE ${KELDA_SOURCE_DIR}
         ${KELDA_SOURCE_DIR}/*.cpp ${KELDA_SOURCE_DIR}/*.h)
    list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.git)/")
  endif()
  # A tracked file deleted in the work tree is not there to check.
  set(present "")
  foreach(file IN LISTS files)
    if(EXISTS ${KELDA_SOURCE_DIR}/${file})
      list(APPEND present ${file})
    endif()
  endforeach()
  list(LENGTH present count)
  if(count EQUAL 0)
    message(FATAL_ERROR "format: no C++ sources found under ${KELDA_SOURCE_DIR}")
  endif()

  if(KELDA_FORMAT_MODE STREQUAL "fix")
    set(action -i)
  else()
    set(action --dry-run --Werror)
  endif()
  execute_process(COMMAND ${KELDA_CLANG_FORMAT} --style=file ${action} ${present}
                  WORKING_DIRECTORY ${KELDA_SOURCE_DIR}
                  RESULT_VARIABLE format_result)
  if(NOT format_result EQUAL 0)
    if(KELDA_FORMAT_MODE STREQUAL "fix")
      message(FATAL_ERROR "format: clang-format failed")
    endif()
    message(FATAL_ERROR "format-check: the lines above differ from the layout in .clang-format "
                        "(the \"format\" target rewrites them)")
  endif()
  if(KELDA_FORMAT_MODE STREQUAL "fix")
    message(STATUS "format: ${count} files formatted")
  else()
    message(STATUS "format-check: ${count} files match .clang-format")
  endif()
  return()
endif()

find_program(KELDA_CLANG_FORMAT NAMES clang-format clang-format-14
             DOC "clang-format for the format and format-check targets")
if(NOT KELDA_CLANG_FORMAT)
  message(STATUS "clang-format not found: no format and format-check targets")
  return()
endif()

execute_process(COMMAND ${KELDA_CLANG_FORMAT} --version
                OUTPUT_VARIABLE kelda_clang_format_version ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
# Other major versions break some constructs differently.
if(NOT kelda_clang_format_version MATCHES "version 14\\.")
  message(STATUS "format-check: .clang-format was written for clang-format 14, found: "
                 "${kelda_clang_format_version}")
endif()

add_custom_target(format-check
  COMMAND ${CMAKE_COMMAND} -DKELDA_FORMAT_MODE=check
          -DKELDA_CLANG_FORMAT=${KELDA_CLANG_FORMAT} -DKELDA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/FormatCheck.cmake
  COMMENT "Checking the C++ sources against .clang-format"
  VERBATIM)

# In the suite too, where the layout cannot differ by version: other major
# versions of clang-format break some lines differently.
if(kelda_clang_format_version MATCHES "version 14\\.")
  add_test(NAME format
           COMMAND ${CMAKE_COMMAND} -DKELDA_FORMAT_MODE=check
                   -DKELDA_CLANG_FORMAT=${KELDA_CLANG_FORMAT} -DKELDA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/FormatCheck.cmake)
  set_tests_properties(format PROPERTIES LABELS structure)
endif()

add_custom_target(format
  COMMAND ${CMAKE_COMMAND} -DKELDA_FORMAT_MODE=fix
          -DKELDA_CLANG_FORMAT=${KELDA_CLANG_FORMAT} -DKELDA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/FormatCheck.cmake
  COMMENT "Formatting the C++ sources with .clang-format"
  VERBATIM)
