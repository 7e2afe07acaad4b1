// A late-bound client of the Velmora component as a JScript host runs it. Arguments: the
// ProgID, then texts. It prints HOST and the host's processor architecture (x86 or AMD64),
// creates the object by the ProgID and, for each text, prints
//   ENCRYPTED <n> <ciphertext>   and   DECRYPTED <n> <the ciphertext decrypted again>
// then the errors of a method the object does not have and of a call with no argument,
// and last the sentinel line "CLIENT DONE <failures>".
// Wine's cscript exits with 0 on an uncaught error, so every call is caught here and the
// script ends with an explicit exit code; the harness checks the sentinel line as well.
function hex(number) {
    return (number < 0 ? number + 0x100000000 : number).toString(16).toUpperCase();
}

var args = WScript.Arguments;
var failures = 0;
if (args.length < 1) {
    WScript.Echo("USAGE velmora_client.js PROGID [TEXT...]");
    WScript.Quit(2);
}

WScript.Echo("HOST " + new ActiveXObject("WScript.Shell").Environment("PROCESS")("PROCESSOR_ARCHITECTURE"));

var cipher = null;
try {
    cipher = new ActiveXObject(args(0));
} catch (e) {
    WScript.Echo("CREATE-ERROR " + hex(e.number));
    WScript.Echo("CLIENT DONE 1");
    WScript.Quit(3);
}

for (var index = 1; index < args.length; ++index) {
    try {
        var encrypted = cipher.Encrypt(args(index));
        WScript.Echo("ENCRYPTED " + index + " " + encrypted);
        try {
            WScript.Echo("DECRYPTED " + index + " " + cipher.Decrypt(encrypted));
        } catch (e) {
            WScript.Echo("DECRYPT-ERROR " + index + " " + hex(e.number));
            ++failures;
        }
    } catch (e) {
        WScript.Echo("ENCRYPT-ERROR " + index + " " + hex(e.number));
        ++failures;
    }
}

try {
    cipher.NoSuchMethod("abc");
    WScript.Echo("UNKNOWN-METHOD-ERROR 0");
} catch (e) {
    WScript.Echo("UNKNOWN-METHOD-ERROR " + hex(e.number));
}
try {
    cipher.Encrypt();
    WScript.Echo("NO-ARGUMENT-ERROR 0");
} catch (e) {
    WScript.Echo("NO-ARGUMENT-ERROR " + hex(e.number));
}

WScript.Echo("CLIENT DONE " + failures);
WScript.Quit(failures == 0 ? 0 : 1);
