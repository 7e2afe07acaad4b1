#include "cli/TextCommands.h"

#include <algorithm>
#include <string>

#include "cli/CliError.h"
#include "cli/LineReader.h"
#include "cli/Platform.h"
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

std::string ServiceRefusal(const service::TextServiceError& error, uint32_t codePage) {
    if (error.fault() == service::TextServiceFault::TextTooLong) {
        return "the text is longer than " + std::to_string(service::kWorkingBufferSize) + " bytes in code page " +
               std::to_string(codePage);
    }
    return "the ciphertext decodes to more than " + std::to_string(service::kWorkingBufferSize) + " bytes";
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
        throw CliError(kExitBadInput, ServiceRefusal(error, converter.codePage()));
    }
    buffers.result += '\n';
}

// Decrypts `buffers.input` into `buffers.result` (UTF-8, nothing added). As in the
// component, the ciphertext is a text: it ends at its first NUL character and is converted
// through the code page, best fit included, before its Base64 is read; so a character
// outside the Base64 alphabet can become one (a best-fit letter, the trail byte of a
// double-byte character) and is then read as one.
void DecryptOne(const keys::ServiceKey& key, text::CodePageConverter& converter, Buffers& buffers) {
    const std::string_view input(buffers.input.data(), std::min(buffers.input.find('\0'), buffers.input.size()));
    converter.ToCodePageWithBestFit(input, buffers.cipherText);
    try {
        buffers.bytes = service::DecryptText(key, buffers.cipherText);
    } catch (const service::TextServiceError& error) {
        throw CliError(kExitBadInput, ServiceRefusal(error, converter.codePage()));
    }
    converter.FromCodePage(buffers.bytes, buffers.result);
}

void RunLines(bool encrypt, const keys::ServiceKey& key, text::CodePageConverter& converter) {
    Buffers buffers;
    LineReader reader;
    while (reader.Next(buffers.input)) {
        try {
            if (encrypt) {
                EncryptOne(key, converter, buffers);
            } else {
                DecryptOne(key, converter, buffers);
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
        RunLines(encrypt, key, converter);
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
            DecryptOne(key, converter, buffers);
        }
        WriteOutput(buffers.result);
    }
    FlushOutput();
}

}  // namespace velmora::cli
