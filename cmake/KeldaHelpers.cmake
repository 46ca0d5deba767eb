# kelda_test_area(<var>)
# The area the tests of the current folder belong to, so that `ctest -L <area>`
# selects them: the first folder below tests/, or below tests/shared/ the one
# after it (tests/boardsim/net: boardsim; tests/shared/discovery: discovery).
function(kelda_test_area var)
  file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(path MATCHES "^\\.\\.")
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "/" ";" parts "${path}")
  list(LENGTH parts depth)
  if(depth EQUAL 0)
    set(area tests)
  else()
    list(GET parts 0 area)
    if(area STREQUAL "shared" AND depth GREATER 1)
      list(GET parts 1 area)
    endif()
  endif()
  set(${var} ${area} PARENT_SCOPE)
endfunction()

# kelda_add_test(<name> SOURCES <files>... [LIBS <targets>...] [GUI] [LABELS <labels>...]
#                [TIMEOUT <seconds>] [ENV <VAR=value>...])
# One Qt Test executable, registered with ctest and labelled with its area (see
# kelda_test_area) and any LABELS given. GUI tests run on the offscreen
# platform; every test gets its own HOME and XDG folders, so settings written by
# one test never leak into another or into the user's.
function(kelda_add_test name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set(home ${CMAKE_CURRENT_BINARY_DIR}/${name}.home)
  set(env "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config" "XDG_DATA_HOME=${home}/.local/share"
          "XDG_CACHE_HOME=${home}/.cache" "XDG_RUNTIME_DIR=${home}/.runtime" "KELDA_NETNS_RUN=${KELDA_NETNS_RUN}"
          "LC_ALL=C.UTF-8" ${T_ENV})
  if(T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  kelda_test_area(area)
  set(labels ${area} ${T_LABELS})
  list(REMOVE_DUPLICATES labels)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                       LABELS "${labels}")
  file(MAKE_DIRECTORY ${home}/.runtime)
  # Qt refuses a runtime folder that others can read.
  file(CHMOD ${home}/.runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# kelda_add_translations(<target> <ts-file>...)
# Compiles each catalogue into <basename>.qm beside the programs (build tree)
# and installs it beside them.
function(kelda_add_translations target)
  set_source_files_properties(${ARGN} PROPERTIES OUTPUT_LOCATION ${KELDA_BIN_DIR})
  qt5_add_translation(qm_files ${ARGN})
  add_custom_target(${target}_translations ALL DEPENDS ${qm_files})
  add_dependencies(${target} ${target}_translations)
  install(FILES ${qm_files} DESTINATION ${KELDA_INSTALL_APPDIR})
endfunction()

# kelda_add_merged_translation(<target> <qm-basename> <ts-file>...)
# One catalogue made of several: lconvert merges the .ts files (a message in a
# later file replaces the same message in an earlier one) into
# <qm-basename>.ts in the build tree, which lrelease compiles into
# <qm-basename>.qm beside the programs; installed beside them.
function(kelda_add_merged_translation target name)
  set(merged ${CMAKE_CURRENT_BINARY_DIR}/${name}.ts)
  set(qm ${KELDA_BIN_DIR}/${name}.qm)
  add_custom_command(OUTPUT ${merged}
    COMMAND Qt5::lconvert -i ${ARGN} -o ${merged}
    DEPENDS ${ARGN}
    COMMENT "Merging ${name}.ts" VERBATIM)
  add_custom_command(OUTPUT ${qm}
    COMMAND Qt5::lrelease ${merged} -qm ${qm}
    DEPENDS ${merged}
    COMMENT "Generating ${name}.qm" VERBATIM)
  add_custom_target(${target}_translations ALL DEPENDS ${qm})
  add_dependencies(${target} ${target}_translations)
  install(FILES ${qm} DESTINATION ${KELDA_INSTALL_APPDIR})
endfunction()

# kelda_add_images(<target> <svg-dir> <image>[@<size>]...)
# Renders <svg-dir>/<basename>.svg into each <image> (format from its extension:
# ico, png, bmp), <size> pixels square (64 unless given), and compiles them into
# <target> as the resources :/image/<image>.
function(kelda_add_images target svgdir)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_images)
  file(MAKE_DIRECTORY ${outdir})
  set(qrc ${outdir}/${target}_images.qrc)
  set(qrc_body "<RCC>\n  <qresource prefix=\"/image\">\n")
  set(outputs)
  foreach(item ${ARGN})
    string(REPLACE "@" ";" parts ${item})
    list(GET parts 0 image)
    list(LENGTH parts n)
    set(size 64)
    if(n GREATER 1)
      list(GET parts 1 size)
    endif()
    get_filename_component(base ${image} NAME_WE)
    set(svg ${svgdir}/${base}.svg)
    add_custom_command(OUTPUT ${outdir}/${image}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:svg2img> ${svg} ${outdir}/${image} ${size}
      DEPENDS ${svg} svg2img
      COMMENT "Rendering ${image}" VERBATIM)
    list(APPEND outputs ${outdir}/${image})
    string(APPEND qrc_body "    <file alias=\"${image}\">${outdir}/${image}</file>\n")
  endforeach()
  string(APPEND qrc_body "  </qresource>\n</RCC>\n")
  # Written only when it changes: its time stamp makes autogen rerun.
  set(qrc_old "")
  if(EXISTS ${qrc})
    file(READ ${qrc} qrc_old)
  endif()
  if(NOT qrc_old STREQUAL qrc_body)
    file(WRITE ${qrc} "${qrc_body}")
  endif()
  add_custom_target(${target}_images DEPENDS ${outputs})
  set_source_files_properties(${qrc} PROPERTIES SKIP_AUTORCC ON)
  qt5_add_resources(rcc_sources ${qrc})
  set_source_files_properties(${rcc_sources} PROPERTIES OBJECT_DEPENDS "${outputs}")
  target_sources(${target} PRIVATE ${rcc_sources})
  add_dependencies(${target} ${target}_images)
endfunction()

# kelda_add_fuzzer(<name> SOURCES <files>... [LIBS <targets>...])
# A libFuzzer target (needs clang and -DKELDA_FUZZ=ON; pair it with
# -DKELDA_SANITIZE=ON). All of them are built by the target `fuzzers`, and
# scripts/deepcheck runs each for a while.
function(kelda_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
