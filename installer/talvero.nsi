; TalveroSetup.exe: installs Talvero for the current user, without administrator
; rights, into %LOCALAPPDATA%\Programs\Talvero, with a Start-menu and a Desktop
; shortcut and an uninstaller registered under HKCU ("Apps" lists it).
;
;   makensis -INPUTCHARSET UTF8 -DPROGRAM=<Talvero.exe> -DUNINSTALLER=<Uninstall.exe>
;            -DICON=<talvero_logo2.ico> -DLICENSE=<LICENSE.txt>
;            -DNOTICES=<THIRD-PARTY-NOTICES.txt> -DWEBSITE=<url>
;            -DOUTFILE=<TalveroSetup.exe> talvero.nsi
;
; The version is read from PROGRAM's version resource, so the installer, its
; registration and the program always carry the same one. UNINSTALLER is the
; finished (signed) Uninstall.exe that uninstall.nsi makes.
;
; Switches: /S silent; /ALLOWDOWNGRADE installs over a newer version without
; asking; /D=<folder> (last) another install folder. An older setup over a newer
; installed version asks first, and under /S stops with exit code 2.

!include common.nsh
!include WordFunc.nsh

!ifndef UNINSTALLER | LICENSE | NOTICES
  !error "define UNINSTALLER, LICENSE and NOTICES (-DUNINSTALLER=... -DLICENSE=... -DNOTICES=...)"
!endif

VIAddVersionKey /LANG=1033 "FileDescription" "Talvero Setup"
VIAddVersionKey /LANG=1033 "InternalName" "TalveroSetup"
VIAddVersionKey /LANG=1033 "OriginalFilename" "TalveroSetup.exe"

!include WinVer.nsh

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Talvero.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Talvero"

!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

; An older setup over a newer installed version: the user decides; a silent
; setup stops (exit code 2) unless /ALLOWDOWNGRADE is given.
Function RefuseSilentDowngrade
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 == ""
    Return
  ${EndIf}
  ${VersionCompare} "$0" "${VERSION}" $1
  ${If} $1 != 1 ; 1: the installed version is the newer
    Return
  ${EndIf}
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 "/ALLOWDOWNGRADE" $3
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ${If} ${Silent}
    SetErrorLevel 2
    Quit
  ${EndIf}
  MessageBox MB_ICONEXCLAMATION|MB_YESNO|MB_DEFBUTTON2 "Talvero $0 is installed, a newer version than this setup's ${VERSION}.$\r$\n$\r$\nReplace it with the older version ${VERSION}?" IDYES downgrade
  SetErrorLevel 2
  Quit
downgrade:
FunctionEnd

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
  Call RefuseSilentDowngrade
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
  ; What a launcher that updated itself left (the next start removes it too).
  Delete "$INSTDIR\Talvero.old.exe"
  Delete "$INSTDIR\Talvero.exe.new.part"

  ; The window icon travels beside the program, and so do the licences.
  File "/oname=talvero_logo2.ico" "${ICON}"
  File "/oname=LICENSE.txt" "${LICENSE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  File "/oname=Uninstall.exe" "${UNINSTALLER}"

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
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${WEBSITE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${WEBSITE}"
  ; YYYYMMDD, the local date of this install.
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the program's files directly in the install folder.
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd
