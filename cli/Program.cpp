/*
 * Picks the work for the parsed command and maps exceptions to exit statuses. RunProgram wraps Run
 * in one chain of handlers, each of which ends in Fail. Run answers help and version first and the
 * key commands next, then makes the code page converter, and loads the service key last, for scan
 * and the text commands. Rekey leaves before that load, because RunRekey is given no service key.
 */
#include "cli/Program.h"

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "cli/CliError.h"
#include "cpu/CpuFeatures.h"
#include "text/CodePage.h"
#include "cli/KeySource.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/RowCommands.h"
#include "cli/TextCommands.h"
#include "rekey/RekeyError.h"
#include "support/Wipe.h"
#include "text/TextError.h"

namespace velmora::cli {

namespace {

// Wipes the key on every way out of the command.
struct KeyHolder {
    keys::ServiceKey key{};
    ~KeyHolder() { support::WipeBytes(&key, sizeof key); }
};

// VELMORA_CPU with a value the code paths do not know: they keep the processor's extensions.
void WarnOfAnUnknownSwitch() {
    std::string raw;
    if (cpu::ReadSwitch(&raw) != cpu::SwitchValue::Unknown) return;
    WriteErrorLine("velmora: warning: " + std::string(cpu::kSwitchName) + "='" + raw +
                   "' is not a value it knows (portable or auto); the processor's extensions stay in use");
}

int Run(int argc, char** argv) {
    const Options options = ParseOptions(ProgramArguments(argc, argv));
    if (options.command == Command::Help || options.command == Command::Version) {
        WriteOutput(options.command == Command::Help ? UsageText(options.helpTopic) : VersionText());
        FlushOutput();
        return kExitSuccess;
    }
    WarnOfAnUnknownSwitch();
    switch (options.command) {
        case Command::KeySet:
        case Command::KeyCheck:
        case Command::KeyReaders:
        case Command::KeyAllow:
        case Command::KeyDeny:
        case Command::KeyRemove:
            return RunKeyCommand(options);
        default:
            break;
    }
    // The code page first: a usage mistake is reported before the key is touched.
    std::unique_ptr<text::CodePageConverter> made;
    try {
        made = std::make_unique<text::CodePageConverter>(options.codePage ? *options.codePage : DefaultCodePage());
    } catch (const text::TextError& error) {
        // Outside this handler a TextError ends as kExitBadInput; here the code page came from the
        // options or the default, so it becomes a usage error.
        throw UsageError(error.what());
    }
    text::CodePageConverter& converter = *made;
    if (options.command == Command::Rekey) return RunRekey(options, converter.codePage());
    // Stands before the load, so that a LoadServiceKey that throws halfway still has its bytes
    // wiped.
    KeyHolder holder;
    LoadServiceKey(options, holder.key);
    if (options.command == Command::Scan) return RunScan(options, holder.key, converter.codePage());
    RunTextCommand(options, holder.key, converter);
    return kExitSuccess;
}

// The flush may itself fail, for instance when the failure being reported was a write error; that
// second exception is dropped so that the first message and status survive.
int Fail(int status, const std::string& message) {
    try {
        FlushOutput();  // the results before a failure (--lines) are still written
    } catch (...) {
    }
    WriteErrorLine("velmora: " + message);
    return status;
}

}  // namespace

int RunProgram(int argc, char** argv) {
    // Handlers are tried in order: bad_alloc derives from std::exception, so behind that handler
    // it would be reported as an internal error.
    try {
        return Run(argc, argv);
    } catch (const CliError& error) {
        return Fail(error.status(), error.what());
    } catch (const rekey::RekeyError& error) {
        return Fail(ExitStatusOf(error.fault()), error.what());
    } catch (const text::TextError& error) {
        return Fail(kExitBadInput, error.what());
    } catch (const std::bad_alloc&) {
        return Fail(kExitInternal, "out of memory");
    } catch (const std::exception& error) {
        return Fail(kExitInternal, std::string("internal error: ") + error.what());
    } catch (...) {
        return Fail(kExitInternal, "internal error");
    }
}

}  // namespace velmora::cli
