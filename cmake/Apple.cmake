# The Apple build, after the product's targets are defined (the
# architectures and the deployment target are chosen before project(), in
# the top-level CMakeLists.txt). Checked on a Mac with the commands of
# docs/macos.md; tests/build/tst_apple_configure.cpp checks here what CMake
# makes of this file for macOS.

include(${CMAKE_CURRENT_LIST_DIR}/QtMacOS.cmake)
tivra_check_qt_macos("${Qt6Core_VERSION}" "${CMAKE_OSX_DEPLOYMENT_TARGET}")

# Excel loads the library from the suite's folder by path; what the library
# itself needs it finds through its run paths: the suite's libraries in
# TIVRA_SUITE_DIR (set in addin/CMakeLists.txt) and Qt's frameworks in the
# suite's Qt folder, never where they were on the build machine (CMake
# takes the build tree's run paths out when it installs).
set(TIVRA_QT_FRAMEWORKS_DIR "/Library/Application Support/Kelno/QtFrameworks" CACHE PATH
    "Folder of the Qt frameworks the installed library loads")
set_property(TARGET TivraExcelIntf APPEND PROPERTY INSTALL_RPATH "${TIVRA_QT_FRAMEWORKS_DIR}")
# CMake gives the build tree a run path only to imported libraries it knows
# to be named @rpath/..., which the suite's imports do not say: without this
# the library in the build tree would not load on the build machine.
set_property(TARGET TivraExcelIntf APPEND PROPERTY BUILD_RPATH "${TIVRA_SUITE_DIR}")
# @rpath/libTivraExcelIntf.1.dylib: the SOVERSION names the file.
set_target_properties(TivraExcelIntf PROPERTIES INSTALL_NAME_DIR "@rpath")
