# kit_add_resources(<target> FUNCTION <qualified::Name> ENTRIES <TYPE> <NAME> <file> ...)
# Generates a C++ source holding every file as a byte array and a function
# `std::span<const kit::ResourceEntry> <qualified::Name>()` listing them, and adds it to
# <target>. Files are relative to the calling folder; a change to one regenerates the source.


function(kit_add_resources target)
  set(KIT_EMBED_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_resources.cmake)
  cmake_parse_arguments(ARG "" "FUNCTION" "ENTRIES" ${ARGN})
  list(LENGTH ARG_ENTRIES count)
  math(EXPR rem "${count} % 3")
  if(NOT rem EQUAL 0 OR count EQUAL 0)
    message(FATAL_ERROR "kit_add_resources: ENTRIES takes triples TYPE NAME file")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.list)
  set(lines "")
  set(deps "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 3)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET ARG_ENTRIES ${i} type)
    list(GET ARG_ENTRIES ${j} name)
    list(GET ARG_ENTRIES ${k} file)
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(APPEND lines "${type}|${name}|${path}\n")
    list(APPEND deps ${path})
  endforeach()
  file(WRITE ${list_file}.tmp "${lines}")
  configure_file(${list_file}.tmp ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION}
            -P ${KIT_EMBED_SCRIPT}
    DEPENDS ${deps} ${list_file} ${KIT_EMBED_SCRIPT}
    COMMENT "Embedding resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
