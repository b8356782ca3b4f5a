# The oldest macOS each Qt release runs on, as Qt documents it. QtCore checks
# the system as it loads and ends the process (exit(1)) on an older one: in
# Excel that is the whole application gone at the add-in's first call. So a
# deployment target below what the Qt in use serves is refused here.
#
# Releases before 6.5 are left unchecked: they are out of Qt's support, and
# docs/macos.md asks for 6.5 to 6.7.
#
# Also runs as a script: cmake -DQT_VERSION=6.8.0 -DDEPLOYMENT_TARGET=11.0 -P QtMacOS.cmake

function(tivra_qt_macos_minimum qt_version out)
  if(qt_version VERSION_LESS 6.5)
    set(minimum "")
  elseif(qt_version VERSION_LESS 6.8)
    set(minimum 11.0)
  elseif(qt_version VERSION_LESS 6.10)
    set(minimum 12.0)
  elseif(qt_version VERSION_LESS 6.12)
    set(minimum 13.0)
  else()
    set(minimum 14.4)
  endif()
  set(${out} "${minimum}" PARENT_SCOPE)
endfunction()

function(tivra_check_qt_macos qt_version deployment_target)
  tivra_qt_macos_minimum("${qt_version}" minimum)
  if(minimum AND deployment_target VERSION_LESS minimum)
    message(FATAL_ERROR
      "Qt ${qt_version} runs on macOS ${minimum} or later, and its QtCore ends the process it is "
      "loaded into on an older system: Excel would quit at the add-in's first call on macOS "
      "${deployment_target}. Build with Qt 6.5 to 6.7 for macOS ${deployment_target}, or raise "
      "CMAKE_OSX_DEPLOYMENT_TARGET to ${minimum}.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tivra_check_qt_macos("${QT_VERSION}" "${DEPLOYMENT_TARGET}")
endif()
