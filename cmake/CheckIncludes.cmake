# What the product's sources may include, checked over a source tree:
#
#   cmake -DSOURCE_DIR=<tree> -P cmake/CheckIncludes.cmake
#
# The product folders depend one way only, addin -> intf -> mac -> log ->
# base -> suite: a file may include a header of its own folder or of a folder below
# it, written as "<folder>/<name>", and the suite's declarations by their
# bare names ("KelnoService.h"), which is how the suite's headers are found.
# Anything else in quotes, or in angle brackets a header that lives in the
# tree (a stand-in's, a test's), is refused: the product builds against the
# suite's real libraries too, where none of those exist. Angle brackets
# otherwise name Qt and the system. Every fault is listed; the script fails
# if there is one.

cmake_minimum_required(VERSION 3.22)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P CheckIncludes.cmake")
endif()

set(_folders addin intf mac log base)
# Rank: a folder may include folders of its own rank or lower.
set(_rank_addin 5)
set(_rank_intf 4)
set(_rank_mac 3)
set(_rank_log 2)
set(_rank_base 1)

# Headers that live in the tree outside the product and the suite.
file(GLOB_RECURSE _tree_headers RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp")
set(_foreign_names)
foreach(h IN LISTS _tree_headers)
  if(h MATCHES "^(addin|intf|mac|log|base|suite)/" OR h MATCHES "^build")
    continue()
  endif()
  get_filename_component(n "${h}" NAME)
  list(APPEND _foreign_names "${n}")
endforeach()

set(_faults)
foreach(folder IN LISTS _folders)
  file(GLOB_RECURSE _sources RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.mm")
  foreach(src IN LISTS _sources)
    get_filename_component(_own_name "${src}" NAME_WE)
    file(STRINGS "${SOURCE_DIR}/${src}" _lines REGEX "^[ \t]*#[ \t]*(include|import)")
    foreach(line IN LISTS _lines)
      if(line MATCHES "^[ \t]*#[ \t]*(include|import)[ \t]*\"([^\"]+)\"")
        set(inc "${CMAKE_MATCH_2}")
        if(inc MATCHES "^([a-z]+)/[^/]+$" AND CMAKE_MATCH_1 IN_LIST _folders
           AND EXISTS "${SOURCE_DIR}/${inc}")
          set(target "${CMAKE_MATCH_1}")
          if(_rank_${target} GREATER _rank_${folder})
            list(APPEND _faults "${src}: includes \"${inc}\" of ${target}/, a folder above ${folder}/")
          endif()
        elseif(NOT inc MATCHES "/" AND EXISTS "${SOURCE_DIR}/suite/${inc}")
          # A declaration of the suite.
        elseif(inc STREQUAL "${_own_name}.moc" OR inc STREQUAL "moc_${_own_name}.cpp")
          # moc's output for the file's own classes.
        else()
          list(APPEND _faults "${src}: includes \"${inc}\", which is neither a product header nor the suite's")
        endif()
      elseif(line MATCHES "^[ \t]*#[ \t]*(include|import)[ \t]*<([^>]+)>")
        set(inc "${CMAKE_MATCH_2}")
        get_filename_component(n "${inc}" NAME)
        if(n IN_LIST _foreign_names)
          list(APPEND _faults "${src}: includes <${inc}>, a header of the tree outside the product and the suite")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Product sources include what they may not:\n  ${_text}")
endif()
message(STATUS "include rules hold in ${SOURCE_DIR}")
