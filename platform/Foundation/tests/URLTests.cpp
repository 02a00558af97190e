/*
 * Checks how file URLs are built, taken apart and percent-encoded. A URL yields two forms: path()
 * is the plain text without a trailing slash, while absoluteString() is encoded and ends in a
 * slash for a directory. Some cases state whether a path is a directory, and others leave that to
 * the file system, so their results depend on what exists on the machine.
 */
#include <Foundation/URL.h>

#include <gtest/gtest.h>

#include <unistd.h>

using ns::URL;

TEST(URL, FileURLsBuildSegmentNames) {
    // The second argument declares a directory, so this path need not exist; it accounts for the
    // slash at the end of the absolute form checked below.
    const auto dir = URL::fileURLWithPath("/rec/out dir", true);
    const auto ts = dir.appendingPathComponent("0", false).appendingPathExtension("ts");
    const auto audio = dir.appendingPathComponent("12", false).appendingPathExtension("audio.ts");
    const auto mp4 = dir.appendingPathComponent("3", false).appendingPathExtension("mp4");

    EXPECT_EQ(ts.path(), "/rec/out dir/0.ts");
    EXPECT_EQ(ts.absoluteString(), "file:///rec/out%20dir/0.ts");
    EXPECT_EQ(ts.lastPathComponent(), "0.ts");
    EXPECT_EQ(ts.pathExtension(), "ts");
    EXPECT_EQ(audio.lastPathComponent(), "12.audio.ts");
    // Only the part after the last dot counts as the extension, so removing it from 12.audio.ts
    // leaves 12.audio.
    EXPECT_EQ(audio.pathExtension(), "ts");
    EXPECT_EQ(audio.deletingPathExtension().lastPathComponent(), "12.audio");
    EXPECT_EQ(mp4.pathExtension(), "mp4");
    EXPECT_EQ(ts.deletingLastPathComponent(), dir);
    EXPECT_EQ(dir.absoluteString(), "file:///rec/out%20dir/");
    EXPECT_EQ(dir.appendingPathComponent("playlist.m3u8", false).path(), "/rec/out dir/playlist.m3u8");
}

TEST(URL, PathsNormaliseAndEncode) {
    const struct {
        std::string input;
        std::string path;
        std::string absolute;
        std::string last;
        std::string ext;
    } cases[] = {
        {"/", "/", "file:///", "/", ""},
        {"/a//b/", "/a/b", "file:///a/b/", "b", ""},
        {"/tmp/.hidden", "/tmp/.hidden", "file:///tmp/.hidden", ".hidden", ""},
        {"/x/name.", "/x/name.", "file:///x/name.", "name.", ""},
        {"/p/100%#?.txt", "/p/100%#?.txt", "file:///p/100%25%23%3F.txt", "100%#?.txt", "txt"},
        {"/u/caf\u00e9.png", "/u/caf\u00e9.png", "file:///u/caf%C3%A9.png", "caf\u00e9.png", "png"},
        {"/k/a+b=c;d@e:f,g!$&'()*~_-.x", "/k/a+b=c;d@e:f,g!$&'()*~_-.x", "file:///k/a+b=c;d@e:f,g!$&'()*~_-.x",
         "a+b=c;d@e:f,g!$&'()*~_-.x", "x"},
    };
    for (const auto& c : cases) {
        const auto u = URL::fileURLWithPath(c.input);
        EXPECT_EQ(u.path(), c.path) << c.input;
        EXPECT_EQ(u.absoluteString(), c.absolute) << c.input;
        EXPECT_EQ(u.lastPathComponent(), c.last) << c.input;
        EXPECT_EQ(u.pathExtension(), c.ext) << c.input;
    }
    EXPECT_EQ(URL::fileURLWithPath("/a/b/c").pathComponents(), (std::vector<std::string>{"/", "a", "b", "c"}));
    // Removing the only component leaves the root, whose single slash is not doubled.
    EXPECT_EQ(URL::fileURLWithPath("/a").deletingLastPathComponent().absoluteString(), "file:///");
}

TEST(URL, RelativePathsAndExistingDirectories) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(URL::fileURLWithPath("rel/f.ts").path(), std::string(cwd) + "/rel/f.ts");
    // The file system decides whether an appended component is a directory, as the platform does.
    EXPECT_TRUE(URL::fileURLWithPath("/").appendingPathComponent("tmp").hasDirectoryPath());
    // The slash appears although the input has none, because /tmp exists as a directory.
    EXPECT_EQ(URL::fileURLWithPath("/tmp").absoluteString(), "file:///tmp/");
    EXPECT_FALSE(URL::fileURLWithPath("/tmp").appendingPathComponent("no-such-entry-here").hasDirectoryPath());
}
