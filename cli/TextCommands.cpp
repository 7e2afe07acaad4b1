#include "cli/TextCommands.h"

#include <algorithm>
#include <string>

#include "cli/CliError.h"
#include "cli/LineReader.h"
#include "cli/Platform.h"
#include "rekey/StoredValue.h"
#include "rekey/TextModel.h"
#include "text/TextError.h"

namespace velmora::cli {

namespace {

// Reused buffers: --lines allocates nothing per line once they have grown.
struct Buffers {
    std::string input;
    std::string cipherText;  // decrypt: the ciphertext in the code page, as the component reads it
    std::string bytes;
    std::string result;
};

// A text too long to encrypt is input the command cannot take (2); a ciphertext too long to
// decrypt is a value that is not text under the key (5), as scan and rekey count it.
CliError ServiceRefusal(const service::TextServiceError& error, uint32_t codePage) {
    if (error.fault() == service::TextServiceFault::TextTooLong) {
        return CliError(kExitBadInput, "the text is longer than " + std::to_string(service::kWorkingBufferSize) +
                                           " bytes in code page " + std::to_string(codePage));
    }
    return CliError(kExitNotText, "the ciphertext decodes to more than " +
                                      std::to_string(service::kWorkingBufferSize) + " bytes, which the component refuses");
}

// decrypt --strict: the ciphertext (in the code page, blanks around it aside) judged as scan
// judges a stored value; raises CliError (status 5) when it is not a ciphertext in its plain
// form or is implausible text. Short and undecided values pass: nothing shows they are wrong.
void CheckStrictly(const keys::ServiceKey& key, uint32_t codePage, std::string_view cipherText) {
    const size_t first = cipherText.find_first_not_of(" \t\r\n");
    cipherText = first == std::string_view::npos ? std::string_view()
                                                 : cipherText.substr(first, cipherText.find_last_not_of(" \t\r\n") + 1 - first);
    const rekey::TextModel model(codePage);
    rekey::StoredValueReader reader(key, model);
    std::string text;
    const rekey::WipedText wipe(text);
    switch (reader.Read(cipherText, text)) {
        case rekey::ValueClass::NotCipherText:
            throw CliError(kExitNotText, "not a ciphertext (Base64 in its plain form, a multiple of 4 characters)");
        case rekey::ValueClass::Implausible:
            throw CliError(kExitNotText, "the ciphertext does not decrypt to plausible text in code page " +
                                             std::to_string(codePage) + " (another key, or damaged)");
        case rekey::ValueClass::TooLong:
            throw CliError(kExitNotText, "the ciphertext decodes to more than " +
                                             std::to_string(service::kWorkingBufferSize) + " bytes, which the component refuses");
        case rekey::ValueClass::Plausible:
        case rekey::ValueClass::Short:
        case rekey::ValueClass::Undecided:
            break;
    }
}

// Encrypts `buffers.input` (UTF-8) into `buffers.result` (the ciphertext and a newline).
void EncryptOne(const keys::ServiceKey& key, text::CodePageConverter& converter, Buffers& buffers) {
    converter.ToCodePage(buffers.input, buffers.bytes);
    if (buffers.bytes.find('\0') != std::string::npos) {
        throw CliError(kExitBadInput, "the text holds a NUL character, where the component would cut it");
    }
    try {
        buffers.result = service::EncryptText(key, buffers.bytes);
    } catch (const service::TextServiceError& error) {
        throw ServiceRefusal(error, converter.codePage());
    }
    buffers.result += '\n';
}

// Decrypts `buffers.input` into `buffers.result` (UTF-8, nothing added). As in the
// component, the ciphertext is a text: it ends at its first NUL character and is converted
// through the code page, best fit included, before its Base64 is read; so a character
// outside the Base64 alphabet can become one (a best-fit letter, the trail byte of a
// double-byte character) and is then read as one.
void DecryptOne(const keys::ServiceKey& key, text::CodePageConverter& converter, Buffers& buffers, bool strict) {
    const std::string_view input(buffers.input.data(), std::min(buffers.input.find('\0'), buffers.input.size()));
    converter.ToCodePageWithBestFit(input, buffers.cipherText);
    if (strict) CheckStrictly(key, converter.codePage(), buffers.cipherText);
    try {
        buffers.bytes = service::DecryptText(key, buffers.cipherText);
    } catch (const service::TextServiceError& error) {
        throw ServiceRefusal(error, converter.codePage());
    }
    converter.FromCodePage(buffers.bytes, buffers.result);
}

void RunLines(bool encrypt, bool strict, const keys::ServiceKey& key, text::CodePageConverter& converter) {
    Buffers buffers;
    LineReader reader;
    while (reader.Next(buffers.input)) {
        try {
            if (encrypt) {
                EncryptOne(key, converter, buffers);
            } else {
                DecryptOne(key, converter, buffers, strict);
                const std::string& text = buffers.result;
                if (text.find('\n') != std::string::npos || (!text.empty() && text.back() == '\r')) {
                    throw CliError(kExitBadInput,
                                   "the deciphered text holds a line break, so it cannot be written as one line; "
                                   "decrypt this ciphertext without --lines");
                }
                buffers.result += '\n';
            }
        } catch (const CliError& error) {
            throw CliError(error.status(), "line " + std::to_string(reader.lineNumber()) + ": " + error.what());
        } catch (const text::TextError& error) {
            throw CliError(kExitBadInput, "line " + std::to_string(reader.lineNumber()) + ": " + error.what());
        }
        WriteOutput(buffers.result);
    }
}

}  // namespace

void RunTextCommand(const Options& options, const keys::ServiceKey& key, text::CodePageConverter& converter) {
    const bool encrypt = options.command == Command::Encrypt;
    if (options.lines) {
        RunLines(encrypt, options.strict, key, converter);
    } else {
        Buffers buffers;
        if (options.text) {
            buffers.input = *options.text;
        } else {
            ReadAllInput(buffers.input, kMaxLineSize);
        }
        if (encrypt) {
            EncryptOne(key, converter, buffers);
        } else {
            DecryptOne(key, converter, buffers, options.strict);
        }
        WriteOutput(buffers.result);
    }
    FlushOutput();
}

}  // namespace velmora::cli
