// A re-keying from --input FILE when the file changes between its check and its writing, at
// the moment the writing starts: every such change ends the run with a failure that says
// the output is not to be used, never with success (on Windows the change is refused).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "rekey/RekeyError.h"
#include "rekey/StreamRun.h"
#include "service/TextCipher.h"

namespace {

namespace fs = std::filesystem;
using velmora::rekey::RekeyError;

// Standard output that runs `onFirstWrite` before the first bytes of the writing pass.
class ChangingOutput : public velmora::rekey::StreamIo {
public:
    explicit ChangingOutput(std::function<void()> onFirstWrite) : m_onFirstWrite(std::move(onFirstWrite)) {}
    size_t Read(char*, size_t) override { return 0; }
    void Write(std::string_view bytes) override {
        if (m_onFirstWrite) {
            m_onFirstWrite();
            m_onFirstWrite = nullptr;
        }
        written.append(bytes.data(), bytes.size());
    }
    void Flush() override {}
    std::string written;

private:
    std::function<void()> m_onFirstWrite;
};

class Quiet : public velmora::rekey::RunObserver {
public:
    void Note(const std::string&) override {}
    void Progress(uint64_t, uint64_t) override {}
};

TEST(StreamRunFromAFile, AFileChangedWhenTheWritingStartsFailsTheRun) {
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    velmora::rekey::RekeyKeys keys;
    velmora::keys::ServiceKey other{};
    for (int i = 0; i < 16; ++i) {
        keys.from.bytes[i] = static_cast<unsigned char>(rng());
        keys.to.bytes[i] = static_cast<unsigned char>(rng());
        other.bytes[i] = static_cast<unsigned char>(rng());
    }
    auto lines = [&](const velmora::keys::ServiceKey& key, int from, int count) {
        std::string out;
        for (int i = from; i < from + count; ++i)
            out += velmora::service::EncryptText(key, "order " + std::to_string(i) + " delivered to the customer") + "\n";
        return out;
    };
    const fs::path folder = fs::temp_directory_path() /
                            ("velmora-stream-run-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    const std::string path = (folder / "export.txt").string();
    const std::string original = lines(keys.from, 0, 200);
    auto rewrite = [&](const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        return !out.fail();
    };
    const struct {
        const char* name;
        std::string now;
    } changes[] = {
        {"fewer rows", lines(keys.from, 0, 100)},
        {"more rows", original + lines(keys.from, 200, 10)},
        {"values of another key, the same size", lines(other, 0, 200)},
        {"other texts under the old key", lines(keys.from, 1000, 200)},
    };
    velmora::rekey::StreamOptions options;
    options.inputFile = path;
    Quiet quiet;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        rewrite(original);
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24));
        bool changed = false;
        ChangingOutput output([&] { changed = rewrite(change.now); });
        std::string message = "(no failure)";
        try {
            velmora::rekey::RekeyStream(options, keys, output, quiet);
        } catch (const RekeyError& error) {
            message = error.what();
        }
#ifdef _WIN32
        // On Windows nobody else may open the file for writing while the run holds it.
        EXPECT_FALSE(changed);
        EXPECT_EQ(message, "(no failure)");
#else
        ASSERT_TRUE(changed);
        EXPECT_NE(message.find("must not be used"), std::string::npos) << message;
#endif
    }
    // Unchanged, the same run succeeds and writes every row anew.
    rewrite(original);
    ChangingOutput output([] {});
    velmora::rekey::RekeyStream(options, keys, output, quiet);
    EXPECT_EQ(output.written.size(), original.size());
    EXPECT_NE(output.written, original);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
