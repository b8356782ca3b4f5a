Attribute VB_Name = "TivraExcelIntf"
' The native library's entry points, declared for the add-in's macro code.
' tests/addin/tst_macro_declarations.cpp holds every declaration here to
' addin/EntryPoints.h and to the names the library exports.
'
' Office for Mac is 64-bit only, hence PtrSafe everywhere. A C int is a
' Long, a C short an Integer, both passed ByVal (VBA's default is ByRef,
' which would hand over an address). A C string goes ByVal As String: VBA
' passes a zero-terminated copy and copies it back after the call.
' The path is where the installer puts the library, beside the suite's own.
'
' Call every function from Excel's main thread, where the macro code runs.
' Every function but writeLog is refused on any other thread than the one
' that opened the add-in: it does nothing, logs a line and answers -1
' (notifyExcelIsActive answers 0) instead of ending Excel. writeLog may
' come from any thread.
Option Explicit

Public Declare PtrSafe Function excelAddInOpen Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" () As Long
Public Declare PtrSafe Function excelAddInClose Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" () As Long
Public Declare PtrSafe Function captureDocCam Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" () As Long
Public Declare PtrSafe Function changeVideoPathBack Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" () As Long
Public Declare PtrSafe Function getVersionNumber Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" (ByVal buffer As String) As Long
Public Declare PtrSafe Function writeLog Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" (ByVal level As Long, ByVal message As String) As Long
Public Declare PtrSafe Function notifyExcelIsActive Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" () As Long
Public Declare PtrSafe Function launchApplication Lib "/Library/Application Support/Kelno/dylibs/libTivraExcelIntf.1.dylib" (ByVal appId As Integer) As Long

' The library's version, or "" while the add-in is closed. getVersionNumber
' fills 64 bytes whatever the length of the text, so the buffer holds 64.
Public Function TivraVersionNumber() As String
    Dim buffer As String
    buffer = String$(64, vbNullChar)
    If getVersionNumber(buffer) <> 0 Then Exit Function
    TivraVersionNumber = Left$(buffer, InStr(buffer, vbNullChar) - 1)
End Function
