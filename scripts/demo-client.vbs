' The demonstration client: creates "Ostra.Velmora" by its ProgID, as any script would,
' encrypts the text given as its argument, decrypts the result, and prints both.
' Wine's cscript exits with 0 even on an uncaught error, so errors are caught, and the
' exit code and the last line ("DEMO OK") say whether it worked.
Option Explicit
On Error Resume Next

Dim cipher, text, encrypted, decrypted
text = WScript.Arguments(0)

Set cipher = CreateObject("Ostra.Velmora")
If Err.Number <> 0 Then
    WScript.Echo "cannot create Ostra.Velmora: error " & Hex(Err.Number)
    WScript.Quit 1
End If

encrypted = cipher.Encrypt(text)
If Err.Number <> 0 Then
    WScript.Echo "Encrypt failed: error " & Hex(Err.Number)
    WScript.Quit 1
End If
decrypted = cipher.Decrypt(encrypted)
If Err.Number <> 0 Then
    WScript.Echo "Decrypt failed: error " & Hex(Err.Number)
    WScript.Quit 1
End If

WScript.Echo "    text:       " & text
WScript.Echo "    ciphertext: " & encrypted
WScript.Echo "    decrypted:  " & decrypted
If decrypted <> text Then
    WScript.Echo "the text did not come back"
    WScript.Quit 1
End If
WScript.Echo "DEMO OK"
WScript.Quit 0
