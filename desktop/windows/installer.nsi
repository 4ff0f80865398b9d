; quillfen-desktop-setup.exe: installs Quillfen Desktop for the current user,
; with no elevation, under %LOCALAPPDATA%\Programs\Quillfen Desktop, with a
; Start-menu shortcut and an uninstaller registered under the user's
; Uninstall key. Uninstalling removes the program files, the shortcut, the
; launch-at-login value and the web view's cache, and keeps the user's
; settings (%LOCALAPPDATA%\qf) and credentials (%USERPROFILE%\.config\qf).
;
; makensis -DPROGRAM=<quillfen-desktop.exe> -DDAEMON=<quillfen-daemon.exe>
;          -DOUTFILE=<quillfen-desktop-setup.exe> -DVERSION_LABEL=<label>
;          [-DLOADER=<WebView2Loader.dll>] installer.nsi
; LOADER is the x64 WebView2Loader.dll from Microsoft's WebView2 SDK package,
; only when a packager wants it used: the program finds the installed WebView2
; runtime itself and needs no Microsoft file beside it.

!ifndef PROGRAM | DAEMON | OUTFILE
  !error "PROGRAM, DAEMON and OUTFILE must be defined"
!endif
!ifndef VERSION_LABEL
  !define VERSION_LABEL "dev"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Quillfen Desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillfenDesktop"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "1.0.0.0"
VIFileVersion "1.0.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "ProductVersion" "1.0.0"
VIAddVersionKey /LANG=1033 "FileVersion" "1.0.0.0"
VIAddVersionKey /LANG=1033 "PrivateBuild" "${VERSION_LABEL}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=quillfen-desktop.exe" "${PROGRAM}"
  File "/oname=quillfen-daemon.exe" "${DAEMON}"
!ifdef LOADER
  File "/oname=WebView2Loader.dll" "${LOADER}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillfen-desktop.exe" "" "$INSTDIR\quillfen-desktop.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "1.0.0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillfen"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillfen-desktop.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Launch at login points at the program that is going away.
  DeleteRegValue HKCU "${RUN_KEY}" "QuillfenDesktop"
  Delete "$INSTDIR\quillfen-desktop.exe"
  Delete "$INSTDIR\quillfen-daemon.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The web view's own cache; the settings, credentials and delivery history stay.
  RMDir /r "$LOCALAPPDATA\${PRODUCT}\WebView2"
  RMDir "$LOCALAPPDATA\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
