' A client that holds the Velmora object while a package is installed: it creates
' Ostra.Velmora, enciphers the text, writes the file READY (so the harness knows the DLL is
' loaded), waits until the file RELEASE exists, enciphers the text again with the same object
' and ends. Arguments: READY RELEASE TEXT. Prints BEFORE <cipher>, AFTER <cipher>, CLIENT DONE <failures>.
Option Explicit
On Error Resume Next
Dim cipher, failures, fso, shell
failures = 0
Set cipher = CreateObject("Ostra.Velmora")
If Err.Number <> 0 Then
    WScript.Echo "CREATE-ERROR " & Hex(Err.Number)
    WScript.Echo "CLIENT DONE 1"
    WScript.Quit 3
End If
WScript.Echo "BEFORE " & cipher.Encrypt(WScript.Arguments(2))
If Err.Number <> 0 Then failures = failures + 1: WScript.Echo "ERROR " & Hex(Err.Number): Err.Clear
Set fso = CreateObject("Scripting.FileSystemObject")
fso.CreateTextFile(WScript.Arguments(0), True).Write "1"
If Err.Number <> 0 Then WScript.Echo "READY-ERROR " & Hex(Err.Number): Err.Clear
' Wine's cscript has no WScript.Sleep: a short program, waited for, paces the loop.
Set shell = CreateObject("WScript.Shell")
Do While Not fso.FileExists(WScript.Arguments(1))
    shell.Run "cmd /c exit", 0, True
Loop
If Err.Number <> 0 Then WScript.Echo "WAIT-ERROR " & Hex(Err.Number): Err.Clear
WScript.Echo "AFTER " & cipher.Encrypt(WScript.Arguments(2))
If Err.Number <> 0 Then failures = failures + 1: WScript.Echo "ERROR " & Hex(Err.Number): Err.Clear
WScript.Echo "CLIENT DONE " & failures
WScript.Quit failures
