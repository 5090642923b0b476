; What TalveroSetup.exe (talvero.nsi) and Uninstall.exe (uninstall.nsi) share:
; the target, the version read from the program they belong to, the names in
; the registry and the Credential Manager, and the one-at-a-time guard.
;
; Defines given by the build: PROGRAM (the Talvero.exe shipped), ICON, WEBSITE
; (the product website), OUTFILE.

; A 64-bit installer for the 64-bit program (and for wine64 in the tests).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef PROGRAM | ICON | WEBSITE | OUTFILE
  !error "define PROGRAM, ICON, WEBSITE and OUTFILE (-DPROGRAM=... -DICON=... -DWEBSITE=... -DOUTFILE=...)"
!endif

!getdllversion "${PROGRAM}" TALVERO_V
!define VERSION "${TALVERO_V1}.${TALVERO_V2}.${TALVERO_V3}.${TALVERO_V4}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvero"
!define DESCRIPTION "Talvero — work process automation"
!define COPYRIGHT "Copyright © Talvero. All rights reserved."
; The launcher's one entry in the Credential Manager (a generic credential).
!define CREDENTIAL "Talvero/refresh_token"

Name "Talvero"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Talvero"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Talvero ${VERSION}"

; The version resource; each script adds its FileDescription, InternalName and
; OriginalFilename.
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Talvero"
VIAddVersionKey /LANG=1033 "ProductName" "Talvero"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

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
