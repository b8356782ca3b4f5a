# Which suite the product is built against.
#
# The product links the suite's closed libraries (libKelnoBase,
# libKelnoService, libTivraDataManager, libKelnoMacSystem) and, for its
# macOS services, Cocoa. Its sources see only the suite's declarations in
# suite/, whichever libraries stand behind them:
#
#   standins   the stand-ins of standins/, built here and linked exactly
#              where the suite's libraries would be; on a system without
#              Cocoa, the stand-in Cocoa library plays the frameworks.
#   installed  the suite's libraries as installed, found in
#              TIVRA_SUITE_DIR; nothing of standins/ is configured. Where
#              there is no Cocoa, TIVRA_COCOA_DIR names the folder of the
#              library that plays it (libCocoaStandin).
#
# Either way the product links the targets Suite::KelnoBase,
# Suite::KelnoService, Suite::TivraDataManager, Suite::KelnoMacSystem and
# Platform::Cocoa.

if(APPLE)
  set(_suite_default installed)
  set(_suite_dir_default "/Library/Application Support/Kelno/dylibs")
else()
  set(_suite_default standins)
  set(_suite_dir_default "")
endif()
set(TIVRA_SUITE ${_suite_default} CACHE STRING "The suite's libraries: standins or installed")
set_property(CACHE TIVRA_SUITE PROPERTY STRINGS standins installed)
set(TIVRA_SUITE_DIR "${_suite_dir_default}" CACHE PATH "Folder of the installed suite's libraries")
set(TIVRA_COCOA_DIR "${TIVRA_SUITE_DIR}" CACHE PATH
    "Folder of the library that plays Cocoa where the system has none (installed suite only)")

set(_suite_libraries KelnoBase KelnoService TivraDataManager KelnoMacSystem)

if(TIVRA_SUITE STREQUAL "standins")
  if(APPLE)
    message(FATAL_ERROR "The stand-ins play a system without Cocoa; on Apple systems build with TIVRA_SUITE=installed")
  endif()
  add_subdirectory(standins)
  foreach(lib ${_suite_libraries})
    add_library(Suite::${lib} ALIAS ${lib})
  endforeach()
  add_library(Platform::Cocoa ALIAS standin_cocoa)
elseif(TIVRA_SUITE STREQUAL "installed")
  if(TIVRA_SUITE_DIR STREQUAL "")
    message(FATAL_ERROR "TIVRA_SUITE=installed needs TIVRA_SUITE_DIR, the folder of the suite's libraries")
  endif()
  foreach(lib ${_suite_libraries})
    find_library(TIVRA_SUITE_${lib} NAMES ${lib} PATHS "${TIVRA_SUITE_DIR}" NO_DEFAULT_PATH)
    if(NOT TIVRA_SUITE_${lib})
      message(FATAL_ERROR "The suite's library ${lib} is not in ${TIVRA_SUITE_DIR}")
    endif()
    add_library(Suite::${lib} SHARED IMPORTED GLOBAL)
    set_target_properties(Suite::${lib} PROPERTIES
      IMPORTED_LOCATION "${TIVRA_SUITE_${lib}}"
      INTERFACE_INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/suite"
      INTERFACE_LINK_LIBRARIES Qt6::Core)
  endforeach()
  if(APPLE)
    add_library(Platform::Cocoa INTERFACE IMPORTED GLOBAL)
    set_target_properties(Platform::Cocoa PROPERTIES
      INTERFACE_LINK_LIBRARIES "-framework Foundation;-framework AppKit")
  else()
    find_library(TIVRA_COCOA_LIBRARY NAMES CocoaStandin PATHS "${TIVRA_COCOA_DIR}" NO_DEFAULT_PATH)
    if(NOT TIVRA_COCOA_LIBRARY)
      message(FATAL_ERROR "No Cocoa here: libCocoaStandin, which plays it, is not in ${TIVRA_COCOA_DIR}")
    endif()
    add_library(Platform::Cocoa SHARED IMPORTED GLOBAL)
    set_target_properties(Platform::Cocoa PROPERTIES
      IMPORTED_LOCATION "${TIVRA_COCOA_LIBRARY}"
      INTERFACE_LINK_LIBRARIES Qt6::Core)
  endif()
else()
  message(FATAL_ERROR "TIVRA_SUITE must be 'standins' or 'installed', not '${TIVRA_SUITE}'")
endif()
