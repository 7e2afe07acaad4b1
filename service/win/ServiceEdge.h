// The COM edge of the text encryption service: what IVelmora's Encrypt and Decrypt run.
//
// input is borrowed and may be null (an empty text); it is converted through the ANSI
// code page (CP_ACP) up to its first NUL (a text of characters below U+0080 is copied, as
// its bytes are the same in every ANSI code page; see AsciiText.h). On success *output
// receives a new BSTR owned by the caller (never null) and the result is S_OK. Failures
// leave *output null:
//   E_POINTER      output is null
//   E_INVALIDARG   the text's ANSI form, or the decoded ciphertext, exceeds 4096 bytes
//   NTE_NO_KEY     no CipherKey setting is configured
//   NTE_BAD_KEY    the setting is shorter than 16 bytes or cannot be unprotected
//   E_OUTOFMEMORY  memory is exhausted
//   other          a registry failure reading the setting (HRESULT_FROM_WIN32), or
//                  E_UNEXPECTED for any other failure inside the call
// The checks run in the methods' order: the input's conversion, then its length
// (Encrypt) or its decoding and the decoded length (Decrypt), and only then the key. So
// with no key a text that is too long still gives E_INVALIDARG, and a ciphertext with a
// misplaced "=" still gives an empty text and S_OK (that is never a failure); every other
// call gives NTE_NO_KEY. Exhausted memory anywhere, on any thread, gives E_OUTOFMEMORY.
// No exception is raised on these paths. Both hold this module's state current for the call.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace velmora::service {

HRESULT ServiceEncrypt(BSTR input, BSTR* output);
HRESULT ServiceDecrypt(BSTR input, BSTR* output);

}  // namespace velmora::service
