; TalveroSetup.exe: installs Talvero for the current user, without administrator
; rights, into %LOCALAPPDATA%\Programs\Talvero, with a Start-menu and a Desktop
; shortcut and an uninstaller registered under HKCU ("Apps" lists it).
;
;   makensis -INPUTCHARSET UTF8 -DPROGRAM=<Talvero.exe> -DICON=<talvero_logo2.ico>
;            -DOUTFILE=<TalveroSetup.exe> talvero.nsi
;
; The version is read from PROGRAM's version resource, so the installer, its
; registration and the program always carry the same one.
;
; Switches: /S silent; /D=<folder> (last) another install folder. The uninstaller
; takes /S, and /REMOVEDATA to delete the user's data as the box would.
; The user's data (%APPDATA%\Talvero, the launcher's install folder
; %APPDATA%\TalveroUser and the remembered sign-in) is never touched unless the
; box is ticked or /REMOVEDATA given.

; A 64-bit installer for the 64-bit program (and for wine64 in the tests).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef PROGRAM | ICON | OUTFILE
  !error "define PROGRAM, ICON and OUTFILE (-DPROGRAM=... -DICON=... -DOUTFILE=...)"
!endif

!getdllversion "${PROGRAM}" TALVERO_V
!define VERSION "${TALVERO_V1}.${TALVERO_V2}.${TALVERO_V3}.${TALVERO_V4}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvero"
!define DESCRIPTION "Talvero — automatizare procese de lucru"
; The launcher's one entry in the Credential Manager (a generic credential).
!define CREDENTIAL "Talvero/refresh_token"

Name "Talvero"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Talvero"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Talvero ${VERSION}"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Talvero"
VIAddVersionKey /LANG=1033 "ProductName" "Talvero"
VIAddVersionKey /LANG=1033 "FileDescription" "Talvero Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Talvero"
VIAddVersionKey /LANG=1033 "OriginalFilename" "TalveroSetup.exe"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinVer.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Talvero.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Talvero"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var RemoveData    ; BST_CHECKED: delete the user's data too
Var RemoveDataBox

; One setup or uninstall at a time: a second one (a double click) stops at once.
!macro ONE_AT_A_TIME
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "TalveroSetup") p .r0 ?e'
  Pop $1
  ${If} $1 = 183 ; ERROR_ALREADY_EXISTS
    MessageBox MB_ICONEXCLAMATION|MB_OK "Talvero Setup is already running." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

; Talvero.exe imports system calls that Windows 10 version 1809 (build 17763)
; introduced: on an older Windows the setup stops before it changes anything.
!define MIN_WINDOWS_BUILD 17763
!macro WINDOWS_10_1809_OR_LATER
  ${IfNot} ${AtLeastWin10}
  ${OrIfNot} ${AtLeastBuild} ${MIN_WINDOWS_BUILD}
    MessageBox MB_ICONSTOP|MB_OK "Talvero needs Windows 10 version 1809 or later, or Windows 11. Update Windows and run the setup again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Function .onInit
  !insertmacro WINDOWS_10_1809_OR_LATER
  !insertmacro ONE_AT_A_TIME
FunctionEnd

Section "Talvero"
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  SetOverwrite on

  ; The new program arrives under a working name and takes the place of the one
  ; in place only once it is complete, so a failed write (a full disk) leaves
  ; the installed program as it was. The one in place steps aside by a rename,
  ; which Windows allows even while it runs.
  Delete "$INSTDIR\Talvero.exe.new"
  Delete "$INSTDIR\Talvero.exe.old"
  ClearErrors
  File "/oname=Talvero.exe.new" "${PROGRAM}"
  ${If} ${Errors}
    Delete "$INSTDIR\Talvero.exe.new"
    MessageBox MB_ICONSTOP|MB_OK "Talvero could not be written to $INSTDIR. Check that the disk has free space and run the setup again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\Talvero.exe"
    Rename "$INSTDIR\Talvero.exe" "$INSTDIR\Talvero.exe.old"
  ${EndIf}
  ${IfNot} ${Errors}
    Rename "$INSTDIR\Talvero.exe.new" "$INSTDIR\Talvero.exe"
    ${If} ${Errors}
      Rename "$INSTDIR\Talvero.exe.old" "$INSTDIR\Talvero.exe"
      SetErrors
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    Delete "$INSTDIR\Talvero.exe.new"
    MessageBox MB_ICONSTOP|MB_OK "Talvero could not be replaced in $INSTDIR. Close Talvero and run the setup again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Still there when the earlier program is running; the next setup removes it.
  Delete "$INSTDIR\Talvero.exe.old"

  ; The window icon travels beside the program.
  File "/oname=talvero_logo2.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Talvero.lnk" "$INSTDIR\Talvero.exe" "" "$INSTDIR\Talvero.exe" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"
  CreateShortcut "$DESKTOP\Talvero.lnk" "$INSTDIR\Talvero.exe" "" "$INSTDIR\Talvero.exe" 0 SW_SHOWNORMAL "" "${DESCRIPTION}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Talvero"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMajor" ${TALVERO_V1}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMinor" ${TALVERO_V2}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Talvero"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Talvero.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the program's files directly in the install folder.
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The base folder of the user's data, as the launcher finds it: APPDATA, else
; the profile folder.
!macro DATA_BASE out
  ReadEnvStr ${out} APPDATA
  ${If} ${out} == ""
    StrCpy ${out} $PROFILE
  ${EndIf}
!macroend

Function un.onInit
  !insertmacro ONE_AT_A_TIME
  StrCpy $RemoveData ${BST_UNCHECKED}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData ${BST_CHECKED}
  ${EndIf}
FunctionEnd

Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "Your Talvero data" "Choose whether your data stays on this computer."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 40u "Talvero is removed from this computer. Your preferences, the remembered sign-in, the security log and the downloaded runtime and application stay, so that Talvero finds them when it is installed again."
  Pop $0
  ${NSD_CreateCheckbox} 0 48u 100% 24u "&Also delete my Talvero data: preferences, remembered sign-in, security log, downloaded runtime and application"
  Pop $RemoveDataBox
  ${NSD_SetState} $RemoveDataBox $RemoveData
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveDataBox $RemoveData
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; A running program cannot be deleted: stop before anything else is removed.
  ; The one an upgrade set aside while it ran goes first, so the program stays
  ; when that one is still running.
  ClearErrors
  Delete "$INSTDIR\Talvero.exe.old"
  ${IfNot} ${Errors}
    Delete "$INSTDIR\Talvero.exe"
  ${EndIf}
  ${If} ${Errors}
    MessageBox MB_ICONSTOP|MB_OK "Talvero is running. Close it and run the uninstall again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$INSTDIR\Talvero.exe.new"
  Delete "$INSTDIR\talvero_logo2.ico"
  Delete "$SMPROGRAMS\Talvero.lnk"
  Delete "$DESKTOP\Talvero.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $RemoveData == ${BST_CHECKED}
    !insertmacro DATA_BASE $0
    ${If} $0 != ""
      RMDir /r "$0\Talvero"
      RMDir /r "$0\TalveroUser"
    ${EndIf}
    System::Call 'advapi32::CredDeleteW(w "${CREDENTIAL}", i 1, i 0) i .r1'
  ${EndIf}

  Delete "$INSTDIR\Uninstall.exe"
  ; Only when empty: the folder may hold what the user put there.
  RMDir "$INSTDIR"
SectionEnd
