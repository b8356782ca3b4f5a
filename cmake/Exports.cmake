# The library's outward face is one list, addin/exports.list: each line
# "function NAME" or "data NAME" (the symbol as the linker sees it, without
# the leading underscore Apple's linker adds), grouped under "[group]"
# headings; "#" starts a comment. From it come the GNU linker's version
# script and Apple's exported-symbols list, and tst_exports reads it too.

function(tivra_read_export_list list_file out_names)
  file(STRINGS "${list_file}" lines)
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#" OR line MATCHES "^\\[")
      continue()
    endif()
    if(NOT line MATCHES "^(function|data)[ \t]+([A-Za-z0-9_]+)$")
      message(FATAL_ERROR "${list_file}: cannot read the line '${line}'")
    endif()
    list(APPEND names "${CMAKE_MATCH_2}")
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
endfunction()

# Exports exactly the listed names of TARGET; everything else stays local.
function(tivra_export_only target list_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  tivra_read_export_list("${list_file}" names)
  if(APPLE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.exported_symbols")
    list(TRANSFORM names PREPEND "_")
    list(JOIN names "\n" body)
    file(WRITE "${out}" "${body}\n")
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${out}")
  else()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
    list(JOIN names ";\n    " body)
    file(WRITE "${out}" "{\n  global:\n    ${body};\n  local:\n    *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${out}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${out}")
endfunction()
