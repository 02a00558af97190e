/*
 * Exercises FileWriter against a real file system and PlatformExceptions::catchException on its
 * own. The writer opens its file lazily, so the tests vary what happens before, during and after
 * the first write that carries data. Fixed-size packets filled with their own number make lost,
 * repeated or shifted bytes visible when the file is read back. Missing directories, a full
 * device, a size limit and a broken pipe provoke failures at different stages, and each test then
 * checks what the next write does.
 */
#include "media/FileWriter.h"
#include "media/PlatformExceptions.h"

#include <Foundation/NSError.h>
#include <Foundation/PlatformException.h>
#include <TestSupport/FileSizeLimit.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. Leftovers under the same name are
        // removed before the directory is made.
        dir_ = fs::temp_directory_path() / ("filewriter-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::vector<std::uint8_t> read(const std::string& file) {
        // A file that cannot be opened reads as empty, so tests for absence use fs::exists
        // instead.
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // A 188-byte transport packet whose bytes all carry its number.
    static std::vector<std::uint8_t> packet(std::uint8_t number) { return std::vector<std::uint8_t>(188, number); }

    fs::path dir_;
};

TEST_F(FileWriterTest, CreatedByTheFirstNonEmptyWriteThenAppends) {
    const std::string file = path("0.ts");
    {
        // The inner scope ends the writer first, so the check after it also covers anything done
        // on destruction.
        FileWriter writer(file);
        writer.write({});
        EXPECT_FALSE(writer.fileHandle());
    }
    EXPECT_FALSE(fs::exists(file)); // only empty data: no file at all

    { std::ofstream(file) << "an earlier recording's segment"; }
    FileWriter writer(file);
    EXPECT_EQ(file, writer.url().path());
    writer.write({});
    EXPECT_EQ(30u, fs::file_size(file)); // empty data does not open (or truncate) it yet
    writer.write(packet(1));
    EXPECT_EQ(packet(1), read(file)); // truncated, and visible before the writer closes
    writer.write(packet(2));
    auto both = packet(1);
    both.insert(both.end(), 188, 2);
    EXPECT_EQ(both, read(file));
}

TEST_F(FileWriterTest, OpenFailureKeepsNoHandleSoALaterWriteRetries) {
    const std::string file = path("missing/0.ts");
    FileWriter writer(file);
    try {
        // The parent directory is missing, so opening fails with ENOENT. The packet is not kept
        // for later: after the retry the file holds packet 2 alone.
        writer.write(packet(1));
        FAIL() << "no error";
    } catch (const ns::NSError& error) {
        EXPECT_EQ(ns::NSPOSIXErrorDomain, error.domain());
        EXPECT_EQ(ENOENT, error.code());
    }
    EXPECT_FALSE(writer.fileHandle());
    fs::create_directories(path("missing"));
    writer.write(packet(2));
    EXPECT_EQ(packet(2), read(file));

    FileWriter onDirectory(dir_.string());
    EXPECT_THROW(onDirectory.write(packet(1)), ns::NSError);
}

TEST_F(FileWriterTest, FullDeviceGivesCodeZeroAndStaysWritable) {
    // On Linux this device opens normally and fails each write for lack of space. The handle
    // therefore stays, and the second round must give the same error as the first.
    FileWriter writer("/dev/full");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            writer.write(packet(1));
            FAIL() << "no error";
        } catch (const ns::Error& error) {
            EXPECT_EQ(0, error.code());
            EXPECT_EQ(ns::NSFileHandleOperationException, error.domain());
            EXPECT_FALSE(error.userInfo().empty());
        }
        EXPECT_TRUE(writer.fileHandle());
    }
}

using testsupport::FileSizeLimit;

TEST_F(FileWriterTest, APartialWriteIsCutOffSoLaterPacketsStayAligned) {
    const std::string file = path("0.ts");
    FileWriter writer(file);
    {
        // Five packets make 940 bytes. The sixth would need 1128, so 60 of its bytes could be
        // written before the limit stops it, and the file must be cut back to 940.
        FileSizeLimit limit(1000);
        for (std::uint8_t n = 0; n < 5; ++n) {
            writer.write(packet(n)); // 940 bytes
        }
        // 60 bytes of this one fit under the limit; the rest fails.
        EXPECT_THROW(writer.write(packet(5)), ns::NSError);
        EXPECT_EQ(940u, fs::file_size(file));
        // A further failure starts from the restored length and must leave it unchanged as well.
        EXPECT_THROW(writer.write(packet(6)), ns::NSError);
        EXPECT_EQ(940u, fs::file_size(file));
        limit.lift();
        writer.write(packet(7));
    }
    const auto bytes = read(file);
    ASSERT_EQ(6u * 188, bytes.size());
    // Packets 5 and 6 left no byte behind, so 7 follows 4 directly, at offset 940.
    const std::uint8_t expected[] = {0, 1, 2, 3, 4, 7};
    for (std::size_t p = 0; p < 6; ++p) {
        EXPECT_EQ(packet(expected[p]),
                  std::vector<std::uint8_t>(bytes.begin() + long(p * 188), bytes.begin() + long((p + 1) * 188)))
            << "packet " << p;
    }
}

TEST_F(FileWriterTest, AWriteThatCannotBeUndoneStopsTheFile) {
    // A pipe whose reader is gone: the write fails and the pipe has no length to cut back to.
    const std::string fifo = path("pipe");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // O_NONBLOCK lets the reading end open at once without a writer. It has to be open before the
    // writer's first write, which would otherwise wait for a reader.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // By default SIGPIPE would end the test process. Ignored, it turns the write into an ordinary
    // error.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    FileWriter writer(fifo);
    writer.write(packet(1));
    close(reader);
    EXPECT_THROW(writer.write(packet(2)), ns::NSError);
    // The second failure differs from the first: the writer now refuses with code 0 in the file
    // handle domain, because it could not restore the file.
    try {
        writer.write(packet(3));
        FAIL() << "no error";
    } catch (const ns::Error& error) {
        EXPECT_EQ(0, error.code());
        EXPECT_EQ(ns::NSFileHandleOperationException, error.domain());
    }
    std::signal(SIGPIPE, previous);
}

TEST(PlatformExceptions, CatchesOnlyPlatformExceptions) {
    std::shared_ptr<const ns::NSError> error;
    bool ran = false;
    // Returns true when the block finishes, and the error stays unset.
    EXPECT_TRUE(PlatformExceptions::catchException([&] { ran = true; }, &error));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(error);

    const ns::UserInfo info = {{"NSFileHandleOperationExceptionReason", "No space left on device"}};
    EXPECT_FALSE(PlatformExceptions::catchException(
        [&] { throw ns::PlatformException(ns::NSFileHandleOperationException, info); }, &error));
    ASSERT_TRUE(error);
    // The exception's name becomes the domain and its info the user info, while the code is 0.
    EXPECT_EQ(ns::NSFileHandleOperationException, error->domain());
    EXPECT_EQ(0, error->code());
    EXPECT_EQ(info, error->userInfo());

    // The caller may pass null when it does not want the error. Exceptions of other types pass
    // through unchanged, as the next check shows.
    EXPECT_FALSE(PlatformExceptions::catchException([] { throw ns::PlatformException("Other", {}); }, nullptr));
    EXPECT_THROW(PlatformExceptions::catchException([] { throw std::runtime_error("not ours"); }, &error),
                 std::runtime_error);
}

} // namespace
