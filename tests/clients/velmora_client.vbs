' A late-bound client of the Velmora component as a VBScript host runs it. Arguments: the
' ProgID, then texts. It prints HOST and the host's processor architecture (x86 or AMD64),
' creates the object by the ProgID and, for each text, prints
'   ENCRYPTED <n> <ciphertext>   and   DECRYPTED <n> <the ciphertext decrypted again>
' then the errors of a method the object does not have and of a call with no argument,
' and last the sentinel line "CLIENT DONE <failures>".
' Wine's cscript exits with 0 on an uncaught error, so every call is checked here and the
' script ends with an explicit exit code; the harness checks the sentinel line as well.
Option Explicit
On Error Resume Next

Dim progId, cipher, index, encrypted, decrypted, unused, failures
failures = 0
If WScript.Arguments.Count < 1 Then
    WScript.Echo "USAGE velmora_client.vbs PROGID [TEXT...]"
    WScript.Quit 2
End If
progId = WScript.Arguments(0)
WScript.Echo "HOST " & CreateObject("WScript.Shell").Environment("PROCESS")("PROCESSOR_ARCHITECTURE")

Set cipher = CreateObject(progId)
If Err.Number <> 0 Then
    WScript.Echo "CREATE-ERROR " & Hex(Err.Number)
    WScript.Echo "CLIENT DONE 1"
    WScript.Quit 3
End If

For index = 1 To WScript.Arguments.Count - 1
    encrypted = cipher.Encrypt(WScript.Arguments(index))
    If Err.Number <> 0 Then
        WScript.Echo "ENCRYPT-ERROR " & index & " " & Hex(Err.Number)
        failures = failures + 1
        Err.Clear
    Else
        WScript.Echo "ENCRYPTED " & index & " " & encrypted
        decrypted = cipher.Decrypt(encrypted)
        If Err.Number <> 0 Then
            WScript.Echo "DECRYPT-ERROR " & index & " " & Hex(Err.Number)
            failures = failures + 1
            Err.Clear
        Else
            WScript.Echo "DECRYPTED " & index & " " & decrypted
        End If
    End If
Next

unused = cipher.NoSuchMethod("abc")
WScript.Echo "UNKNOWN-METHOD-ERROR " & Hex(Err.Number)
Err.Clear
unused = cipher.Encrypt()
WScript.Echo "NO-ARGUMENT-ERROR " & Hex(Err.Number)
Err.Clear

WScript.Echo "CLIENT DONE " & failures
If failures <> 0 Then WScript.Quit 1
WScript.Quit 0
