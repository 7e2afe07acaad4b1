// The input file that a re-keying reads twice: the same bytes in both passes whatever the
// reads' sizes, and every change between or during the passes refused, before the writing
// pass (nothing written) or after it (the output not to be used).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "rekey/InputFile.h"
#include "rekey/RekeyError.h"

namespace {

namespace fs = std::filesystem;
using velmora::rekey::InputFile;
using velmora::rekey::RekeyError;

class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_folder = fs::temp_directory_path() / ("velmora-input-test-" + std::to_string(stamp));
        fs::create_directories(m_folder);
        m_path = (m_folder / "input.csv").string();
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // The mode chooses the kind of change: trunc replaces the content, app adds to the end, and in
    // overwrites from the start without emptying the file, so a text of equal length keeps the
    // file's size.
    void Write(const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
        {
            // The inner scope closes the stream before the time is set back; a later flush would
            // give the file the present time again.
            std::ofstream out(m_path, std::ios::binary | std::ios::out | mode);
            out << bytes;
        }
        if (mode == std::ios::trunc) {
            // Written long ago, as an export to re-key is: a write during the run then gives
            // the file another time, whatever the granularity of the system's clock.
            fs::last_write_time(m_path, fs::last_write_time(m_path) - std::chrono::hours(24 * 365));
        }
    }

    // One pass in reads of the sizes given in turn.
    static std::string ReadPass(InputFile& file, const std::vector<size_t>& sizes) {
        // The sizes are used in rotation, {3, 5} asking for 3, 5, 3, 5 bytes and so on, until a
        // read gives 0. No size may exceed the buffer's 65536 bytes, and a read may give fewer
        // bytes than asked.
        std::string all;
        std::vector<char> buffer(1 << 16);
        for (size_t i = 0;; ++i) {
            const size_t got = file.Read(buffer.data(), sizes[i % sizes.size()]);
            if (got == 0) return all;
            all.append(buffer.data(), got);
        }
    }

    // Only RekeyError is turned into text; any other exception leaves the helper and fails the
    // test. The text for no exception contains none of the fragments the tests look for.
    static std::string MessageOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const RekeyError& error) {
            return error.what();
        }
        return "(nothing raised)";
    }

    fs::path m_folder;
    std::string m_path;
};

TEST_F(InputFileTest, TwoPassesOfTheSameBytesPassWhateverTheReadsSizes) {
    const unsigned seed = std::random_device{}();
    // Printed so that a failing run can be repeated with the same bytes.
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::string bytes(200000 + rng() % 1000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    Write(bytes);
    const std::vector<std::vector<size_t>> readings = {{1}, {3, 5}, {7, 8, 9}, {8}, {4096}, {65536}, {13, 65535}};
    for (size_t a = 0; a < readings.size(); ++a) {
        // With seven readings, a step of 3 never pairs one with itself, and each serves once as
        // the second pass: 0 goes with 3, 4 with 0, 6 with 2.
        const size_t b = (a + 3) % readings.size();
        SCOPED_TRACE("first pass reading " + std::to_string(a) + ", second " + std::to_string(b));
        InputFile file(m_path);
        EXPECT_EQ(ReadPass(file, readings[a]), bytes);
        file.EndPass();
        file.Rewind();
        EXPECT_EQ(ReadPass(file, readings[b]), bytes);
        EXPECT_NO_THROW(file.EndPass());
    }
}

TEST_F(InputFileTest, WhatCannotBeReadTwiceIsRefusedBeforeAnythingIsRead) {
    // The action only constructs the InputFile, so the refusal has to come from the constructor,
    // before any Read.
    EXPECT_NE(MessageOf([&] { InputFile file((m_folder / "missing").string()); }).find("cannot open the input file"),
              std::string::npos);
    EXPECT_NE(MessageOf([&] { InputFile file(m_folder.string()); }).find("nothing was written"), std::string::npos);
#ifndef _WIN32
    // A named pipe with no writer is refused at once, not waited on.
    const std::string pipe = (m_folder / "pipe").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_NE(MessageOf([&] { InputFile file(pipe); }).find("is not a regular file"), std::string::npos);
    // A device that opens without trouble and reads as empty: unless its type is checked, it would
    // pass for an empty input.
    EXPECT_NE(MessageOf([&] { InputFile file("/dev/null"); }).find("is not a regular file"), std::string::npos);
#endif
}

#ifndef _WIN32

TEST_F(InputFileTest, AChangeInTheFirstPassStopsTheRunBeforeAnythingIsWritten) {
    for (const char* change : {"appended", "rewritten in place"}) {
        SCOPED_TRACE(change);
        Write("id,secret\r\n1,abc\r\n2,def\r\n");
        InputFile file(m_path);
        // The pass reaches the end before the file changes, so the bytes it gave are the old ones
        // and it is left to EndPass to notice.
        ReadPass(file, {5});
        const std::string how = change;
        if (how == "appended") Write("3,ghi\r\n", std::ios::app);
        // Same 25 bytes in length, with one letter changed, so a comparison of sizes alone would
        // miss it.
        if (how == "rewritten in place") Write("id,secret\r\n1,abc\r\n2,deX\r\n", std::ios::in);
        const std::string message = MessageOf([&] { file.EndPass(); });
        EXPECT_NE(message.find("changed while it was read; nothing was written"), std::string::npos) << message;
    }
}

TEST_F(InputFileTest, AChangeInTheWritingPassSaysThatTheOutputIsNotToBeUsed) {
    for (const bool truncated : {false, true}) {
        SCOPED_TRACE(truncated ? "truncated" : "rewritten in place");
        Write("id,secret\r\n1,abc\r\n2,def\r\n");
        InputFile file(m_path);
        ReadPass(file, {4096});
        file.EndPass();
        file.Rewind();
        char some[4];
        // Four bytes of the second pass are read first, so the change falls in the middle of that
        // pass.
        ASSERT_EQ(file.Read(some, sizeof some), sizeof some);
        // Twelve bytes leave the header line and the "1" of the first row.
        if (truncated) fs::resize_file(m_path, 12);
        else Write("id,secret\r\n1,xyz\r\n2,def\r\n", std::ios::in);
        // What this gives is not checked, but it must not raise: the error is expected from
        // EndPass, and one thrown here would escape the test.
        ReadPass(file, {4096});
        const std::string message = MessageOf([&] { file.EndPass(); });
        EXPECT_NE(message.find("the output written is not the re-keyed input and must not be used"), std::string::npos)
            << message;
    }
}

#else

TEST_F(InputFileTest, NoOtherProgramWritesTheFileWhileItIsRead) {
    Write("id,secret\r\n1,abc\r\n");
    const std::wstring wide = fs::path(m_path).wstring();
    {
        // The file is held only within this block, so that the second half can open it for
        // writing.
        InputFile file(m_path);
        // The writer itself shares reading and writing, so the sharing violation comes from what
        // InputFile allows others.
        HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        ReadPass(file, {4096});
        EXPECT_NO_THROW(file.EndPass());
    }
    // And a file another program holds open for writing is not taken.
    HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const std::string message = MessageOf([&] { InputFile file(m_path); });
    // Closed only after the attempt, which needs the writer open, and before TearDown, since a
    // handle without FILE_SHARE_DELETE would keep the file from being removed.
    CloseHandle(writer);
    EXPECT_NE(message.find("is open in another program that may write it"), std::string::npos) << message;
}

#endif

}  // namespace
