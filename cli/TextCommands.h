// encrypt and decrypt, on one text (the argument or all of standard input) or on every
// line of standard input (--lines).
//
// One text: encrypt writes the ciphertext and a newline; decrypt writes the text exactly.
// --lines: one result and a newline per input line, in order, each line converted as it
// is read. The first line that cannot be converted stops the run with its number in the
// message; the results before it have been written. decrypt --lines refuses a text that
// holds a line break (LF, or a CR at its end), which would not read back as one line.
//
// decrypt reads the ciphertext as the component does: up to its first NUL character,
// converted through the code page with the platform's best fit, then Base64 with the
// decoder's tolerance; the deciphered bytes are converted to text as the platform converts
// them, bytes that are no character included.
//
// Refusals are CliError with status 2: invalid UTF-8, a character the code page cannot
// hold, a NUL character in a text to encrypt (the component would cut the text there), a
// text longer than the service's 4096 bytes. Status 5 (a value that is not text under the
// key, as scan counts it): a ciphertext that decodes to more than 4096 bytes, and with
// --strict one that is not a ciphertext in its plain form or decrypts to implausible text.
#pragma once

#include "text/CodePage.h"
#include "cli/Options.h"
#include "service/TextCipher.h"

namespace velmora::cli {

void RunTextCommand(const Options& options, const keys::ServiceKey& key, text::CodePageConverter& converter);

}  // namespace velmora::cli
