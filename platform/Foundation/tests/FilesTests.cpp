/*
 * Exercises file handles, whole-file writes and directory operations against the real file system,
 * checking contents, modes and error codes. The fixture gives each test its own folder under /tmp
 * and removes it afterwards. errnoOf turns a thrown NSError into its code so that failures can be
 * compared with errno values. Some tests change process-wide state such as the umask or
 * environment variables; the umask is put back before the results are judged, and the file-size
 * limit is confined to a child process.
 */
#include <Foundation/FileHandle.h>
#include <Foundation/FileManager.h>
#include <Foundation/NSError.h>
#include <Foundation/PlatformException.h>
#include <Foundation/UUID.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

using ns::URL;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The random UUID keeps runs that overlap, or a folder left by an earlier run, from
        // colliding.
        dir = URL::fileURLWithPath("/tmp", true).appendingPathComponent("ovrel-files-" + ns::UUID().uuidString(), true);
        ns::FileManager::defaultManager().createDirectory(dir, true);
    }
    void TearDown() override { ns::FileManager::defaultManager().removeItem(dir); }

    static std::string read(const URL& u) {
        std::ifstream in(u.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Lists hidden names too, so a leftover temporary file shows up whatever it is called. The
    // order is the directory's own, not sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }

    URL dir;
};

// Returns 0 when f throws nothing, so comparing with an errno value also proves that it threw.
// Exceptions other than NSError pass through to the test. On an error, filePath receives the path
// recorded in its userInfo.
long errnoOf(const std::function<void()>& f, std::string* filePath = nullptr) {
    try {
        f();
    } catch (const ns::NSError& e) {
        EXPECT_EQ(e.domain(), ns::NSPOSIXErrorDomain);
        if (filePath)
            *filePath = e.userInfo()[ns::NSFilePathErrorKey];
        return e.code();
    }
    return 0;
}

} // namespace

TEST_F(Files, FileHandleTruncatesOnOpenAndReportsOpenFailures) {
    const auto f = dir.appendingPathComponent("0.ts", false);
    ASSERT_TRUE(ns::FileManager::defaultManager().createFile(f.path(), "old contents that are longer"));
    {
        auto h = ns::FileHandle::forWritingTo(f);
        h->write("new");
        // An empty write must succeed and leave the position at 3.
        h->write(std::string_view());
        EXPECT_EQ(h->offsetInFile(), 3u);
    }
    EXPECT_EQ(read(f), "new");

    std::string where;
    EXPECT_EQ(errnoOf([&] { ns::FileHandle::forWritingTo(dir.appendingPathComponent("no/such/x.ts", false)); }, &where),
              ENOENT);
    EXPECT_EQ(where, dir.path() + "/no/such/x.ts");
    EXPECT_EQ(errnoOf([&] { ns::FileHandle::forWritingTo(dir); }), EISDIR);
}

TEST_F(Files, FailedWritesRaiseThePlatformExceptionAndTheHandleStaysUsable) {
    // Every write to this device fails with ENOSPC, which makes the failure repeatable; the second
    // round shows that the first left the handle able to report it again.
    auto full = ns::FileHandle::forWritingTo(URL::fileURLWithPath("/dev/full"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            full->write("payload");
            FAIL() << "write to /dev/full succeeded";
        } catch (const ns::PlatformException& e) {
            EXPECT_EQ(e.name, "NSFileHandleOperationException");
            EXPECT_EQ(e.userInfo.at("NSFileHandleOperationExceptionReason"), std::strerror(ENOSPC));
        }
    }

    // A write that the file-size limit cuts short: what fits stays written, the position follows it, and the
    // file can be cut back. Run in a child so the limit stays there.
    const auto f = dir.appendingPathComponent("limited.ts", false);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path below, so it never returns into the test
    // framework, whose teardown would remove the folder the parent still reads.
    if (pid == 0) {
        // By default this signal ends the process when the limit is passed; ignored, it lets the
        // write fail with an error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto h = ns::FileHandle::forWritingTo(f);
        h->write(std::string(600, 'a'));
        bool raised = false;
        try {
            h->write(std::string(600, 'b'));
        } catch (const ns::PlatformException&) {
            raised = true;
        }
        // 600 bytes are already there, so only 400 of the next 600 fit under the limit and the
        // position ends at 1000. Cutting back to 600 and adding 10 gives the 610 checked below.
        if (!raised || h->offsetInFile() != 1000)
            ::_exit(1);
        h->truncate(600);
        h->write(std::string(10, 'c'));
        ::_exit(h->offsetInFile() == 610 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 1 means the long write did not raise or left the wrong position, and 2 that the
    // position after cutting back was wrong.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(f), std::string(600, 'a') + std::string(10, 'c'));
}

TEST_F(Files, AtomicWriteReplacesWholeFileWithOrdinaryMode) {
    const auto playlist = dir.appendingPathComponent("playlist.m3u8", false);
    // With this mask an ordinarily created file would lose its group and other bits; the 0644
    // expected below shows that the mode does not depend on it.
    const mode_t oldMask = ::umask(077);
    ns::writeData("#EXTM3U\n", playlist, true);
    struct stat first {};
    ASSERT_EQ(::stat(playlist.path().c_str(), &first), 0);
    ns::writeData("#EXTM3U\n#EXT-X-ENDLIST\n", playlist, true);
    ::umask(oldMask);
    struct stat second {};
    ASSERT_EQ(::stat(playlist.path().c_str(), &second), 0);

    EXPECT_EQ(read(playlist), "#EXTM3U\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(second.st_mode & 0777, 0644u);
    // The old file exists until the rename, so the new one cannot share its inode number.
    EXPECT_NE(first.st_ino, second.st_ino) << "replaced in place instead of renamed over";
    EXPECT_EQ(entries(), std::vector<std::string>{"playlist.m3u8"}) << "temporary file left behind";

    EXPECT_EQ(errnoOf([&] { ns::writeData("x", dir.appendingPathComponent("missing/p.m3u8", false), true); }), ENOENT);
    ns::writeData("png", dir.appendingPathComponent("1-2.png", false), false);
    EXPECT_EQ(read(dir.appendingPathComponent("1-2.png", false)), "png");
}

TEST_F(Files, DirectoriesAreCreatedCheckedAndRemoved) {
    auto& fm = ns::FileManager::defaultManager();
    const auto deep = dir.appendingPathComponent("a/b/c", true);
    EXPECT_EQ(errnoOf([&] { fm.createDirectory(deep, false); }), ENOENT);
    fm.createDirectory(deep, true);
    fm.createDirectory(deep, true); // already there: fine with intermediates
    // The same existing folder is an error once intermediates are not asked for.
    EXPECT_EQ(errnoOf([&] { fm.createDirectory(deep, false); }), EEXIST);
    bool isDir = false;
    EXPECT_TRUE(fm.fileExists(deep.path(), isDir));
    EXPECT_TRUE(isDir);
    ASSERT_TRUE(fm.createFile(deep.appendingPathComponent("f.png", false).path(), "x"));
    EXPECT_TRUE(fm.fileExists(deep.appendingPathComponent("f.png", false).path(), isDir));
    EXPECT_FALSE(isDir);

    // The folder still holds b/c/f.png, so removal has to work through the whole tree.
    fm.removeItem(dir.appendingPathComponent("a", true));
    EXPECT_FALSE(fm.fileExists(dir.appendingPathComponent("a", true).path()));
    EXPECT_EQ(errnoOf([&] { fm.removeItem(dir.appendingPathComponent("a", true)); }), ENOENT);
}

// Uses lstat so that a link reports on itself and not on its target; the mask keeps the set-id and
// sticky bits, which makes an unexpected one fail the comparison.
mode_t modeOf(const URL& u) {
    struct stat st {};
    EXPECT_EQ(::lstat(u.path().c_str(), &st), 0) << u.path();
    return st.st_mode & 07777;
}

TEST_F(Files, PrivateDirectoryIsNewAndOnlyOurs) {
    auto& fm = ns::FileManager::defaultManager();
    // With nothing masked out, the 0700 below can only come from the call itself. The missing
    // "parent" folder has to be created on the way as well.
    const mode_t oldMask = ::umask(0);
    const auto made = dir.appendingPathComponent("parent/private", true);
    fm.createPrivateDirectory(made);
    ::umask(oldMask);
    EXPECT_EQ(modeOf(made), 0700u);
    struct stat st {};
    ASSERT_EQ(::lstat(made.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Whatever is there already is refused, and a link is not followed into the folder it names.
    const auto plainFolder = dir.appendingPathComponent("folder", true);
    fm.createDirectory(plainFolder, false);
    const auto linkToFolder = dir.appendingPathComponent("link", true);
    ASSERT_EQ(::symlink(plainFolder.path().c_str(), linkToFolder.path().c_str()), 0);
    const auto danglingLink = dir.appendingPathComponent("dangling", true);
    ASSERT_EQ(::symlink(dir.appendingPathComponent("nowhere", true).path().c_str(), danglingLink.path().c_str()), 0);
    const auto file = dir.appendingPathComponent("file", true);
    ASSERT_TRUE(fm.createFile(file.path(), "x"));
    for (const auto& existing : {made, plainFolder, linkToFolder, danglingLink, file})
        EXPECT_EQ(errnoOf([&] { fm.createPrivateDirectory(existing); }), EEXIST) << existing.path();
    // Creating through the dangling link would have made this folder.
    EXPECT_FALSE(fm.fileExists(dir.appendingPathComponent("nowhere", true).path()));
    // Here a plain file stands where a parent folder is needed, which gives a different error from
    // an existing target.
    EXPECT_EQ(errnoOf([&] { fm.createPrivateDirectory(file.appendingPathComponent("below", true)); }), ENOTDIR);
}

TEST_F(Files, WrittenFilesGetTheModeAskedForAndLinksAreNotFollowed) {
    const mode_t oldMask = ::umask(0);
    struct Case {
        const char* name;
        bool atomically;
        bool existsBefore;
    };
    // Covers new and existing files with both ways of writing. The existing ones start at 0644, so
    // the mode must be tightened on them too, not just applied at creation.
    for (const Case& c : {Case{"new-atomic.png", true, false}, Case{"new-in-place.png", false, false},
                          Case{"old-atomic.png", true, true}, Case{"old-in-place.png", false, true}}) {
        const auto f = dir.appendingPathComponent(c.name, false);
        if (c.existsBefore)
            ns::writeData("readable by all", f, false, 0644);
        ns::writeData("png", f, c.atomically, 0600);
        EXPECT_EQ(modeOf(f), 0600u) << c.name;
        EXPECT_EQ(read(f), "png") << c.name;
    }
    ::umask(oldMask);

    const auto target = dir.appendingPathComponent("target", false);
    ASSERT_TRUE(ns::FileManager::defaultManager().createFile(target.path(), "untouched"));
    const auto link = dir.appendingPathComponent("link.png", false);
    ASSERT_EQ(::symlink(target.path().c_str(), link.path().c_str()), 0);
    // The in-place write refuses a link as the last component, and the target keeps its contents.
    EXPECT_EQ(errnoOf([&] { ns::writeData("png", link, false, 0600); }), ELOOP);
    EXPECT_EQ(read(target), "untouched");
}

TEST(FileManager, TemporaryAndHomeDirectories) {
    auto& fm = ns::FileManager::defaultManager();
    ::setenv("TMPDIR", "/var/tmp", 1);
    // TMPDIR is set without a trailing slash, so the final one in the URL shows that the result is
    // marked as a directory.
    EXPECT_EQ(fm.temporaryDirectory().absoluteString(), "file:///var/tmp/");
    ::unsetenv("TMPDIR");
    // Without the variable the fallback is /tmp. Neither variable is restored, so later code in
    // this process sees TMPDIR unset and the changed HOME.
    EXPECT_EQ(fm.temporaryDirectory().path(), "/tmp");
    ::setenv("HOME", "/home/someone", 1);
    ASSERT_TRUE(fm.desktopDirectory());
    EXPECT_EQ(fm.desktopDirectory()->path(), "/home/someone/Desktop");
}
