; Uninstall.exe: removes Talvero for the current user. Made on its own, so that
; it carries its own version resource, and finalised by the build (FINALIZE,
; given %1, the finished uninstaller): signed with the setup's certificate and
; copied out for talvero.nsi to ship. The installer part of this script is never
; run; its output (OUTFILE) is thrown away.
;
;   makensis -INPUTCHARSET UTF8 -DPROGRAM=<Talvero.exe> -DICON=<ico> -DWEBSITE=<url>
;            -DFINALIZE=<command> -DOUTFILE=<throwaway.exe> uninstall.nsi
;
; Switches: /S silent; /REMOVEDATA deletes the user's data as the box would.
; The user's data (%APPDATA%\Talvero, the launcher's install folder
; %APPDATA%\TalveroUser and the remembered sign-in) is never touched unless the
; box is ticked or /REMOVEDATA given.

!include common.nsh
!include nsDialogs.nsh

!ifndef FINALIZE
  !error "define FINALIZE (-DFINALIZE=<command>), which takes the uninstaller's path"
!endif
!uninstfinalize '"${FINALIZE}" "%1"' = 0

VIAddVersionKey /LANG=1033 "FileDescription" "Talvero Uninstall"
VIAddVersionKey /LANG=1033 "InternalName" "Uninstall"
VIAddVersionKey /LANG=1033 "OriginalFilename" "Uninstall.exe"

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var RemoveData    ; BST_CHECKED: delete the user's data too
Var RemoveDataBox

Section "-Uninstaller"
  WriteUninstaller "$EXEDIR\Uninstall.exe"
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
  Delete "$INSTDIR\Talvero.exe.new.part"
  Delete "$INSTDIR\Talvero.old.exe"
  Delete "$INSTDIR\talvero_logo2.ico"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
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
