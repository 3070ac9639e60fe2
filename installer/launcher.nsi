; The launcher's installer, corvessa-vevururovaz-launcher-setup.exe.
;   makensis -DLAUNCHER_EXE=path\to\corvessa-vevururovaz-launcher.exe -DVERSION=<version from CMakeLists.txt> -DOUTFILE=... launcher.nsi
; Switches (any letter case), as the launcher's self-update passes them:
;   /SILENT       no windows; failures end with a non-zero exit code
;   /CURRENTUSER  install for the current user, under the local application
;                 data folder (the default)
;   /ALLUSERS     install for every user, under Program Files (needs an
;                 administrator)
;   /NORESTART    accepted; nothing this installer does needs a restart
; A launcher that is still running is waited for (up to two minutes) before
; its program file is replaced.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel highest
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef LAUNCHER_EXE
  !error "LAUNCHER_EXE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "corvessa-vevururovaz-launcher-setup.exe"
!endif

!define PRODUCT "Corvessa Vevururovaz Launcher"
!define PROGRAM "corvessa-vevururovaz-launcher.exe"
!define FOLDER "Corvessa Vevururovaz Launcher"
!define MENU_FOLDER "Corvessa Vevururovaz"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvessaVevururovazLauncher"
!define ERROR_ELEVATION_REQUIRED 740
!define ERROR_SHARING_VIOLATION 32

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var AllUsers

; Reads the switches. The shell folders ($SMPROGRAMS) and the registry root
; follow the scope, and so does the installer's folder; the uninstaller
; removes the folder it sits in.
!macro ReadSwitches un
Function ${un}ReadSwitches
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
  ${EndIf}
  ${If} $AllUsers == 1
    UserInfo::GetAccountType
    Pop $R2
    ${If} $R2 != "admin"
      MessageBox MB_OK|MB_ICONSTOP "Installing for all users needs an administrator." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
    SetShellVarContext all
    !if "${un}" == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\${FOLDER}"
    !endif
  ${Else}
    SetShellVarContext current
    !if "${un}" == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${FOLDER}"
    !endif
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ReadSwitches ""
!insertmacro ReadSwitches "un."

; Waits until the launcher's program file can be replaced: while a launcher
; runs, Windows refuses to open its image for writing.
!macro WaitForLauncher un
Function ${un}WaitForLauncher
  IfFileExists "$INSTDIR\${PROGRAM}" 0 done
  StrCpy $R3 0
  retry:
    ClearErrors
    FileOpen $R4 "$INSTDIR\${PROGRAM}" a
    ${IfNot} ${Errors}
      FileClose $R4
      Goto done
    ${EndIf}
    IntOp $R3 $R3 + 1
    ${If} $R3 < 240
      Sleep 500
      Goto retry
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Close it, then choose Retry." /SD IDCANCEL IDRETRY again
    SetErrorLevel ${ERROR_SHARING_VIOLATION}
    Quit
  again:
    StrCpy $R3 0
    Goto retry
  done:
FunctionEnd
!macroend
!insertmacro WaitForLauncher ""
!insertmacro WaitForLauncher "un."

Function .onInit
  Call ReadSwitches
FunctionEnd

Section "Launcher"
  Call WaitForLauncher
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "/oname=${PROGRAM}" "${LAUNCHER_EXE}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Could not write $INSTDIR\${PROGRAM}." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The toast registration of the launcher names this shortcut.
  CreateDirectory "$SMPROGRAMS\${MENU_FOLDER}"
  CreateShortcut "$SMPROGRAMS\${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  ${If} $AllUsers == 1
    StrCpy $R5 "/ALLUSERS"
  ${Else}
    StrCpy $R5 "/CURRENTUSER"
  ${EndIf}
  ; SHCTX is HKLM for all users and HKCU for one (SetShellVarContext).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Corvessa Vevururovaz"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" $R5'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" $R5 /SILENT'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  Call un.ReadSwitches
FunctionEnd

Section "Uninstall"
  Call un.WaitForLauncher
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${MENU_FOLDER}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${MENU_FOLDER}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ; The player's data (sign-in, installed games) stays where it is.
SectionEnd
