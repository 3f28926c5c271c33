; Quorblend's installer and uninstaller (NSIS 3, 64-bit Unicode). Made by installer/make-installer,
; which passes these defines:
;   QB_VERSION    the program's version (three numbers)
;   QB_EXE        the signed quorblend.exe to install
;   QB_ICON       the program's icon
;   QB_MESSAGES   the language file made from the page's message table (installer/messages.py)
;   QB_OUT        the installer to write
;   QB_SIGN       the command that signs a file in place (%1 stands for the file)
;
; Per user, no administrator rights: %LOCALAPPDATA%\Programs\Quorblend, a Start-menu shortcut, an
; optional desktop one, and the uninstall entry under HKCU. The user's data (%LOCALAPPDATA%\Quorblend:
; settings, keys, paired devices, logs) is never touched by the installer; the uninstaller removes it
; only when asked.
;
; Command line (besides NSIS's own /S and /D=<folder>, which must come last):
;   /VERYSILENT, /SILENT   no window and no question (as /S)
;   /SUPPRESSMSGBOXES      no message box; each takes its default answer
;   /NORESTART             accepted: the installer never restarts Windows
;   /CLOSEAPPLICATIONS     accepted: a running Quorblend is always asked to quit before its files change
;   /LOG=<file>            a readable log (UTF-16) of every step
; Exit codes: 0 done, 1 cancelled by the user, 2 stopped on an error (the log says which), 3 a newer
; version is installed (nothing changed), 4 Quorblend did not quit within the wait (nothing changed).
;
; A running Quorblend is asked to quit the documented way: WM_CLOSE to its tray window (class
; QuorblendTray), which ends it as the tray's Quit does. The wait is bounded. When the installer closed a
; running copy, it starts the new version again after a silent install (hidden in the tray unless its
; window was on screen).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "TextFunc.nsh"
!include "WinMessages.nsh"
!include "Sections.nsh"

!define PRODUCT "Quorblend"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorblend"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUNONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define RUN_VALUE "Quorblend"
!define RUNONCE_VALUE "QuorblendDevolverPantallas"
!define QUIT_WINDOW_CLASS "QuorblendTray"
!define MAIN_WINDOW_CLASS "QuorblendWindow"
!define EXE_NAME "quorblend.exe"
!define UNINSTALLER_NAME "uninstall.exe"
; How long a running copy may take to quit, and how long a one-shot mode may run, in milliseconds.
!define QUIT_WAIT_MS 20000
!define TOOL_WAIT_MS 30000

Name "${PRODUCT}"
OutFile "${QB_OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${QB_VERSION}"
ShowInstDetails show
ShowUninstDetails show

; Both files are signed as makensis writes them; a failed signing fails the build.
!uninstfinalize '${QB_SIGN}' = 0
!finalize '${QB_SIGN}' = 0

!define MUI_ICON "${QB_ICON}"
!define MUI_UNICON "${QB_ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

Var LogFile
Var SuppressBoxes
Var PreviousVersion
Var ClosedRunning
Var WasOnScreen
Var Argument

; ---- Pages ----------------------------------------------------------------------------------------------
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderOnUpdate
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartFromFinishPage
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(setup_desktopShortcut)"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION MakeDesktopShortcut
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ComponentsShown
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The languages of the page that NSIS also has, English first (the fall-back), and the installer's own
; texts from the page's message table.
!include "${QB_MESSAGES}"

VIProductVersion "${QB_VERSION}.0"
VIFileVersion "${QB_VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${QB_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${QB_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${QB_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "Quorblend-Setup-${QB_VERSION}.exe"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PRODUCT}"

; ---- Shared by the installer and the uninstaller -------------------------------------------------------
!macro QB_SHARED un
; One line of the log: the local time, then the text (pushed by the caller).
Function ${un}WriteLog
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  ${If} $LogFile != ""
    ClearErrors
    FileOpen $1 $LogFile a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $8
      FileWriteUTF16LE $1 "$6:$7:$8 $0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The switches, read by Windows' own command-line rules (the updater quotes by them), so a /LOG= path
; with blanks is one argument. /S and /D= are NSIS's and already taken.
Function ${un}ReadSwitches
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $SuppressBoxes 0
  StrCpy $LogFile ""
  System::Call 'kernel32::GetCommandLineW() w .r0'
  System::Call 'shell32::CommandLineToArgvW(w r0, *i .r1) p .r2'
  ${If} $2 P<> 0
    StrCpy $3 1
    ${While} $3 < $1
      IntPtrOp $4 $3 * ${NSIS_PTR_SIZE}
      IntPtrOp $4 $2 + $4
      System::Call '*$4(p .r4)'
      System::Call 'kernel32::lstrcpynW(w .s, p r4, i ${NSIS_MAX_STRLEN})'
      Pop $Argument
      ${If} $Argument == "/VERYSILENT"
      ${OrIf} $Argument == "/SILENT"
        SetSilent silent
      ${ElseIf} $Argument == "/SUPPRESSMSGBOXES"
        StrCpy $SuppressBoxes 1
      ${Else}
        StrCpy $0 $Argument 5
        ${If} $0 == "/LOG="
          StrCpy $LogFile $Argument "" 5
        ${EndIf}
      ${EndIf}
      IntOp $3 $3 + 1
    ${EndWhile}
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  ${If} $LogFile != ""
    ; A new log for each run, UTF-16 with its byte-order mark, readable in Notepad.
    ${GetParent} $LogFile $0
    CreateDirectory $0
    ClearErrors
    FileOpen $1 $LogFile w
    ${If} ${Errors}
      StrCpy $LogFile ""
    ${Else}
      FileWriteUTF16LE /BOM $1 ""
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Simplified Chinese is not one of the page's languages and must not fall to the traditional script:
; NSIS would choose it for any Chinese Windows.
Function ${un}ChooseLanguage
  Push $0
  Push $1
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $1 $0 & 0x3FF
  ${If} $1 = 0x04
  ${AndIf} $0 <> 0x0404
  ${AndIf} $0 <> 0x0C04
  ${AndIf} $0 <> 0x1404
  ${AndIf} $0 <> 0x7C04
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Asks every running Quorblend to quit and waits for each, bounded. $ClosedRunning is 1 when one was
; closed, "stuck" when one did not end in time; $WasOnScreen is 1 when a closed copy showed its window.
Function ${un}CloseRunningQuorblend
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $ClosedRunning 0
  StrCpy $WasOnScreen 0
  StrCpy $4 0
  ${Do}
    FindWindow $0 "${QUIT_WINDOW_CLASS}"
    ${If} $0 = 0
      ${If} $4 = 0
        Push "Quorblend no está en marcha"
        Call ${un}WriteLog
      ${EndIf}
      ${Break}
    ${EndIf}
    ${If} $4 = 0
    ${AndIfNot} ${Silent}
    ${AndIf} $SuppressBoxes = 0
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(setup_running)" IDOK close_it
      Push "cancelado: Quorblend sigue abierto"
      Call ${un}WriteLog
      SetErrorLevel 1
      Quit
      close_it:
    ${EndIf}
    FindWindow $1 "${MAIN_WINDOW_CLASS}"
    ${If} $1 <> 0
      System::Call 'user32::IsWindowVisible(p r1) i .r2'
      ${If} $2 <> 0
        StrCpy $WasOnScreen 1
      ${EndIf}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for its end.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    Push "Quorblend en marcha (proceso $1): se le pide que se cierre (WM_CLOSE a ${QUIT_WINDOW_CLASS})"
    Call ${un}WriteLog
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 P<> 0
      ; WAIT_OBJECT_0 (0) when it ended.
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${QUIT_WAIT_MS}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      ; No handle to wait on: wait for its window to go.
      StrCpy $2 0
      ${Do}
        System::Call 'user32::IsWindow(p r0) i .r3'
        ${If} $3 = 0
          ${Break}
        ${EndIf}
        Sleep 100
        IntOp $2 $2 + 100
      ${LoopUntil} $2 >= ${QUIT_WAIT_MS}
    ${EndIf}
    ${If} $3 <> 0
      Push "Quorblend (proceso $1) no terminó en ${QUIT_WAIT_MS} ms"
      Call ${un}WriteLog
      StrCpy $ClosedRunning "stuck"
      ${Break}
    ${EndIf}
    Push "Quorblend (proceso $1) terminó"
    Call ${un}WriteLog
    StrCpy $ClosedRunning 1
    IntOp $4 $4 + 1
  ${LoopUntil} $4 >= 8
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Closes Quorblend, asking the user again while it does not quit; gives up with exit code 4 when silent
; or when the user cancels.
Function ${un}MakeSureQuorblendEnded
  ${Do}
    Call ${un}CloseRunningQuorblend
    ${If} $ClosedRunning != "stuck"
      ${Break}
    ${EndIf}
    ${If} ${Silent}
    ${OrIf} $SuppressBoxes = 1
      Push "se abandona: Quorblend no se cerró; no se ha cambiado nada (código 4)"
      Call ${un}WriteLog
      SetErrorLevel 4
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(setup_notClosed)" IDRETRY retry
    Push "cancelado: Quorblend no se cerró (código 4)"
    Call ${un}WriteLog
    SetErrorLevel 4
    Quit
    retry:
  ${Loop}
FunctionEnd

!macroend
!insertmacro QB_SHARED ""
!insertmacro QB_SHARED "un."

!macro Log text
  Push "${text}"
  !ifdef __UNINSTALL__
    Call un.WriteLog
  !else
    Call WriteLog
  !endif
!macroend
!define Log "!insertmacro Log"

; ---- Installing ------------------------------------------------------------------------------------------
Function .onInit
  Call ReadSwitches
  Call ChooseLanguage
  ${If} ${Silent}
    ${Log} "Quorblend ${QB_VERSION}: instalación silenciosa"
  ${Else}
    ${Log} "Quorblend ${QB_VERSION}: instalación con ventana"
  ${EndIf}
  ${Log} "línea de órdenes: $CMDLINE"
  ${Log} "/NORESTART: este instalador nunca reinicia Windows"
  ReadRegStr $PreviousVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $PreviousVersion == ""
    ${Log} "no hay otra instalación de Quorblend para este usuario"
  ${Else}
    ${Log} "instalada: $PreviousVersion en $INSTDIR"
    ${VersionCompare} "$PreviousVersion" "${QB_VERSION}" $0
    ${If} $0 = 1
      ${Log} "se rechaza: la versión instalada $PreviousVersion es más nueva que ${QB_VERSION}; no se ha cambiado nada (código 3)"
      ${IfNot} ${Silent}
      ${AndIf} $SuppressBoxes = 0
        MessageBox MB_OK|MB_ICONSTOP "$(setup_newerInstalled)"
      ${EndIf}
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipFolderOnUpdate
  ; An update goes where the installed copy is.
  ${If} $PreviousVersion != ""
    Abort
  ${EndIf}
FunctionEnd

Section "Quorblend" SecProgram
  SectionIn RO
  ${Log} "carpeta de instalación: $INSTDIR"
  Call MakeSureQuorblendEnded
  SetOutPath "$INSTDIR"
  ; The old program is set aside first (a copy that has only just ended may hold its file a moment
  ; longer) and comes back should the new one not be written: a failed update leaves a working program.
  Delete "$INSTDIR\${EXE_NAME}.anterior"
  StrCpy $0 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    Rename "$INSTDIR\${EXE_NAME}" "$INSTDIR\${EXE_NAME}.anterior"
    ${If} ${Errors}
      ${If} $0 >= ${QUIT_WAIT_MS}
        ${Log} "error: no se pudo apartar el programa anterior $INSTDIR\${EXE_NAME}; no se ha cambiado nada (código 2)"
        SetErrorLevel 2
        Abort
      ${EndIf}
      Sleep 250
      IntOp $0 $0 + 250
    ${EndIf}
  ${Loop}
  ClearErrors
  File "/oname=${EXE_NAME}" "${QB_EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\${EXE_NAME}"
    Rename "$INSTDIR\${EXE_NAME}.anterior" "$INSTDIR\${EXE_NAME}"
    ${Log} "error: no se pudo escribir $INSTDIR\${EXE_NAME}; queda el programa anterior (código 2)"
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\${EXE_NAME}.anterior"
  ${Log} "copiado: $INSTDIR\${EXE_NAME}"
  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER_NAME}"
  ${If} ${Errors}
    ${Log} "error: no se pudo escribir $INSTDIR\${UNINSTALLER_NAME} (código 2)"
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${Log} "copiado: $INSTDIR\${UNINSTALLER_NAME}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
  ${Log} "acceso directo en el menú Inicio: $SMPROGRAMS\${PRODUCT}.lnk"

  ; What Windows' Apps page shows, and how it removes the program.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${QB_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE_NAME}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_NAME}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_NAME}" /S'
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
  ${WordFind} "${QB_VERSION}" "." "+1" $0
  ${WordFind} "${QB_VERSION}" "." "+2" $1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMajor" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMinor" $1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${Log} "entrada de desinstalación: HKCU\${UNINSTALL_KEY} (versión ${QB_VERSION})"

  ${If} ${Silent}
  ${AndIf} $ClosedRunning = 1
    ; The updater left the program to be updated: the new version takes its place.
    ${If} $WasOnScreen = 1
      Exec '"$INSTDIR\${EXE_NAME}"'
      ${Log} "se inicia de nuevo: $INSTDIR\${EXE_NAME}"
    ${Else}
      Exec '"$INSTDIR\${EXE_NAME}" --tray'
      ${Log} "se inicia de nuevo en la bandeja: $INSTDIR\${EXE_NAME} --tray"
    ${EndIf}
  ${EndIf}
  ${Log} "instalación terminada: Quorblend ${QB_VERSION}"
SectionEnd

Function StartFromFinishPage
  Exec '"$INSTDIR\${EXE_NAME}"'
  ${Log} "se inicia: $INSTDIR\${EXE_NAME}"
FunctionEnd

Function MakeDesktopShortcut
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
  ${Log} "acceso directo en el escritorio: $DESKTOP\${PRODUCT}.lnk"
FunctionEnd

Function .onInstFailed
  ${Log} "la instalación no terminó"
FunctionEnd

; ---- Removing --------------------------------------------------------------------------------------------
; Runs one of the program's one-shot modes, bounded, and logs how it ended.
Function un.RunOneShot
  Exch $0
  Push $1
  Push $2
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    nsExec::ExecToStack /TIMEOUT=${TOOL_WAIT_MS} '"$INSTDIR\${EXE_NAME}" $0'
    Pop $1
    Pop $2
    ${TrimNewLines} $2 $2
    Push "$0: $1 $2"
    Call un.WriteLog
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
Function un.onInit
  Call un.ReadSwitches
  Call un.ChooseLanguage
  ${If} ${Silent}
    ${Log} "Quorblend ${QB_VERSION}: desinstalación silenciosa de $INSTDIR"
  ${Else}
    ${Log} "Quorblend ${QB_VERSION}: desinstalación con ventana de $INSTDIR"
  ${EndIf}
FunctionEnd

Function un.ComponentsShown
  ${Log} "página: qué se quita"
FunctionEnd

; What the program put on the PC for itself goes with it: its files, the shortcuts, the uninstall entry,
; the start-with-Windows value, the display-restore value (after giving the displays back), and its
; NVIDIA driver profile.
Section "un.Quorblend" SecUninstallProgram
  SectionIn RO
  Call un.MakeSureQuorblendEnded
  ReadRegStr $0 HKCU "${RUNONCE_KEY}" "${RUNONCE_VALUE}"
  ${If} $0 != ""
    ; A session left the displays changed: give them back while the program is still there.
    Push "--restaurar-pantallas"
    Call un.RunOneShot
    DeleteRegValue HKCU "${RUNONCE_KEY}" "${RUNONCE_VALUE}"
    ${Log} "quitado: HKCU\${RUNONCE_KEY}\${RUNONCE_VALUE}"
  ${EndIf}
  Push "--nvidia-undo"
  Call un.RunOneShot
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${Log} "quitado: inicio con Windows (HKCU\${RUN_KEY}\${RUN_VALUE})"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    Delete "$INSTDIR\${EXE_NAME}"
    ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
      ${Log} "error: no se pudo borrar $INSTDIR\${EXE_NAME}"
    ${Else}
      ${Log} "borrado: $INSTDIR\${EXE_NAME}"
    ${EndIf}
  ${Else}
    ${Log} "no estaba: $INSTDIR\${EXE_NAME}"
  ${EndIf}
  Delete "$INSTDIR\${EXE_NAME}.anterior"
  Delete "$INSTDIR\${UNINSTALLER_NAME}"
  ; Only an empty folder goes: the user may have put files of their own there.
  RMDir "$INSTDIR"
  ${Log} "carpeta de instalación quitada si quedó vacía: $INSTDIR"
  ${If} ${FileExists} "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    ${Log} "borrado: $SMPROGRAMS\${PRODUCT}.lnk"
  ${EndIf}
  ${If} ${FileExists} "$DESKTOP\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    ${Log} "borrado: $DESKTOP\${PRODUCT}.lnk"
  ${EndIf}
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "UninstallString"
  ${If} $0 != ""
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${Log} "quitada: la entrada de desinstalación HKCU\${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd

; Off unless the user ticks it; a silent removal keeps the data.
Section /o "un.$(setup_removeData)" SecUninstallData
  ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\*.*"
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\*.*"
      ; A web view process that outlives the program for a moment may hold a file of its own.
      Sleep 2000
      RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    ${EndIf}
    ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\*.*"
      ${Log} "error: no se pudieron borrar todos los datos del usuario de $LOCALAPPDATA\${PRODUCT}"
    ${Else}
      ${Log} "borrados los datos del usuario: $LOCALAPPDATA\${PRODUCT}"
    ${EndIf}
  ${Else}
    ${Log} "no había datos del usuario en $LOCALAPPDATA\${PRODUCT}"
  ${EndIf}
SectionEnd

Section "-un.Done"
  ${If} ${SectionIsSelected} ${SecUninstallData}
  ${Else}
    ${Log} "conservados los datos del usuario: $LOCALAPPDATA\${PRODUCT}"
  ${EndIf}
  ${Log} "desinstalación terminada"
SectionEnd
