// The programs a user runs, run as a user would, with what a user gets wrong: numbers that are not numbers,
// directories and missing or unwritable paths where files are wanted, an output folder of an earlier run, and
// writes that fail. Each must end with its reason on standard error and a failing status, and claim nothing it
// did not write.
#include <TestSupport/ChildProcess.h>
#include <TestSupport/Files.h>
#include <TestSupport/TextLines.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tests start these executables as child processes, so they check exit status and printed
// text, not functions linked into the test.
const std::string kMediaSynth = MEDIA_SYNTH_PATH;
const std::string kTscheck = TSCHECK_PATH;
const std::string kTsmuxCli = TSMUX_CLI_PATH;

// The tools begin their messages with their file name, so expectations are built from it and hold
// wherever the executables lie.
std::string name(const std::string& program) {
    return fs::path(program).filename().string();
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are flushed before
    // a child process opens the file. An existing file is replaced.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Three IDR access units of an Annex B stream: enough for the multiplexer, which reads no slice data.
std::vector<std::uint8_t> h264Units() {
    std::vector<std::uint8_t> s;
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t head[] = {0, 0, 0, 1, 0x65, 0x88};
        s.insert(s.end(), std::begin(head), std::end(head));
        // The filler holds no zero byte, so no start code can appear inside a unit and split it.
        s.insert(s.end(), 200, 0x5A);
    }
    return s;
}

// Five ADTS frames of AAC-LC, 44.1 kHz, stereo.
std::vector<std::uint8_t> adtsFrames() {
    std::vector<std::uint8_t> s;
    // The length field in the header counts the 7 header bytes as well as the payload. 107 is
    // spread over three bytes: 107 >> 11 is 0, 107 >> 3 is 13, and the low three bits are 3, as 13
    // * 8 + 3 = 107.
    const std::size_t length = 7 + 100;
    for (int i = 0; i < 5; ++i) {
        const std::uint8_t head[] = {0xFF,
                                     0xF1,
                                     0x50,
                                     std::uint8_t(0x80 | ((length >> 11) & 3)),
                                     std::uint8_t((length >> 3) & 0xFF),
                                     std::uint8_t(((length & 7) << 5) | 0x1F),
                                     0xFC};
        s.insert(s.end(), std::begin(head), std::end(head));
        s.insert(s.end(), length - 7, 0x21);
    }
    return s;
}

// Directory order is unspecified, so the names are sorted to be comparable with fixed lists.
// Subfolders are listed but not entered.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> list;
    for (const auto& entry : fs::directory_iterator(dir)) {
        list.push_back(entry.path().filename().string());
    }
    std::sort(list.begin(), list.end());
    return list;
}

// The file names of the "segment PATH [SECONDS]" lines.
std::vector<std::string> reportedSegments(const std::string& out) {
    std::vector<std::string> list;
    for (const std::string& line : testsupport::splitLines(out)) {
        // rfind with position 0 matches only at the start of the line. From "segment /tmp/x/0.ts
        // 5.0" the word after the prefix is taken and cut to "0.ts"; a path with a blank in it
        // would end at that blank.
        if (line.rfind("segment ", 0) == 0) {
            std::istringstream words(line.substr(8));
            std::string path;
            words >> path;
            list.push_back(fs::path(path).filename().string());
        }
    }
    std::sort(list.begin(), list.end());
    return list;
}

bool claimsFinish(const std::string& out) {
    // Only "finish " at the start of a line counts, and the lookahead leaves out "finish error",
    // which admits the failure instead of claiming success.
    return std::regex_search(out, std::regex("(^|\n)finish (?!error)"));
}

// One run that must be refused. `message` leaves out the program name, which expectRefused puts in
// front, and may be just the beginning of the text printed. Texts with "{dir}" must pass through
// expand() first.
struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string message;             // on standard error
    std::vector<std::string> absent; // paths the run must not leave
};

// The scratch folder is made once and shared by all tests of the suite, so a test must leave the
// common input files as they are and use names of its own for what it creates.
class BadInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = testsupport::tempDir("cli-bad-input");
        writeBytes(dir / "video.h264", h264Units());
        writeBytes(dir / "audio.aac", adtsFrames());
        writeBytes(dir / "empty.h264", {});
        writeBytes(dir / "file.txt", {'x'});
        // Stays empty: a test checks at its end that no program wrote into it.
        fs::create_directories(dir / "folder");
    }
    static void TearDownTestSuite() {
        // The error_code forms do not throw on a file system error, so a failed clean-up does not
        // turn into a test failure.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    // "{dir}" in a path, argument or message stands for the scratch folder.
    static std::string expand(std::string text) {
        // Replaces until no "{dir}" is left, which ends only because the scratch path does not
        // contain that text itself.
        for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
            text.replace(at, 5, dir.string());
        }
        return text;
    }

    // Takes a copy, so the table of cases keeps its placeholders. The program path and the status
    // are not touched.
    static Case expand(Case c) {
        for (auto* list : {&c.args, &c.absent}) {
            std::transform(list->begin(), list->end(), list->begin(), [](const std::string& a) { return expand(a); });
        }
        c.message = expand(c.message);
        return c;
    }

    // Empty until SetUpTestSuite has run, so expand() gives usable paths only inside a test.
    static inline fs::path dir;
};

// Runs the program, through another when `as` names one (setpriv, to drop root; a shell, to limit or redirect
// its output), which takes the program and its arguments last.
ChildResult runThrough(const std::vector<std::string>& as, const std::string& program,
                       const std::vector<std::string>& args) {
    if (as.empty()) {
        return runChild(program, args);
    }
    // The first entry is the program to start, the rest are its leading arguments. With
    // {"/bin/bash", "-c", script, "_"} the shell takes "_" as $0, and the tested program with its
    // arguments becomes "$@".
    std::vector<std::string> all(as.begin() + 1, as.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return runChild(as.front(), all);
}

// Runs the case (its "{dir}" already expanded) and checks the refusal: the status, the reason on standard error,
// no crash, no claim on standard output, and none of the absent paths left.
void expectRefused(const Case& c, const std::vector<std::string>& as = {}) {
    // The arguments are quoted in the trace, so that an empty value or one with a blank, such as "
    // 5", can be seen in a failure message.
    std::string shown = name(c.program);
    for (const auto& a : c.args) {
        shown += " '" + a + "'";
    }
    SCOPED_TRACE(shown);
    const ChildResult r = runThrough(as, c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(name(c.program) + ": " + c.message), std::string::npos) << r.err;
    // The C++ runtime prints this when an exception is not caught; a refusal must come from the
    // program's own error handling.
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_FALSE(claimsFinish(r.out)) << r.out;
    EXPECT_EQ(r.out.find("segment "), std::string::npos) << r.out;
    for (const auto& path : c.absent) {
        // symlink_status looks at the path itself, so even a link that points nowhere counts as
        // left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " was left";
    }
}

TEST_F(BadInput, HelpTellsWhatTheToolDoesAndItsOptions) {
    // Lists the options each help text must name; an option added to a tool is checked only once
    // it is added here too.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {kMediaSynth, {"--form", "--out", "--seconds", "--fps", "--size", "--beep-every", "--bitrate", "--overwrite"}},
        {kTscheck, {"--file-starts-psi", "--print-pes", "--quiet"}},
        {kTsmuxCli, {"--segment-seconds"}},
    };
    for (const auto& [program, options] : tools) {
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(name(program) + " " + help);
            const ChildResult r = runChild(program, {help});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            // The usage line must be the very first output, and standard error must be empty, so
            // that help can be piped into a pager.
            EXPECT_EQ(r.out.rfind("usage: " + name(program) + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("exit status"), std::string::npos) << r.out;
            for (const auto& option : options) {
                EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing in:\n" << r.out;
            }
        }
    }
}

TEST_F(BadInput, NumbersAreReadWholeAndFinite) {
    struct Value {
        std::string option;
        std::vector<std::string> values;
    };
    // Each value aims at one way of misreading: "30x" at a parser that stops early, "0x10" at
    // hexadecimal, " 5" at skipped blanks, "1e999" at overflow, and "99999999999999999999" at an
    // integer beyond 64 bits.
    const std::vector<Value> synth = {
        {"--seconds", {"nan", "inf", "-inf", "30x", "1e999", "", "-0", "0", "-5", "0x10", " 5", "5 ", "0.01"}},
        {"--fps", {"0", "30.5", "30fps", "1e3", "nan", "-30", "99999999999999999999"}},
        {"--size", {"1280", "x720", "1280x", "1280x720x", "0x720", "1280x-1", "1280X720", "1e3x720"}},
        {"--bitrate", {"0", "2.5e6", "2500k", "-1", "inf"}},
        {"--beep-every", {"nan", "-1", "1ss", "s", "inf"}},
    };
    for (const auto& [option, values] : synth) {
        // All these runs name the same output folder, which must not appear: the value has to be
        // refused before anything is created. If one run left the folder, the runs after it would
        // fail as well.
        for (const auto& v : values) {
            // The value under test comes last, so that it is the one read.
            expectRefused(expand({kMediaSynth,
                                  {"--form", "hls", "--out", "{dir}/never", "--seconds", "1", option, v},
                                  2,
                                  "bad value \"" + v + "\" for " + option,
                                  {"{dir}/never"}}));
        }
    }
    // The input files are valid here, so the number is the only thing the program can object to.
    // seg0.ts is the first file the pattern would give.
    for (const std::string v : {"nan", "inf", "30x", "1e999", "", "-0", "0", "-1"}) {
        expectRefused(expand({kTsmuxCli,
                              {"--segment-seconds", v, "{dir}/video.h264", "{dir}/audio.aac", "{dir}/seg%d.ts"},
                              2,
                              "bad value \"" + v + "\" for --segment-seconds",
                              {"{dir}/seg0.ts"}}));
    }
}

TEST_F(BadInput, PathsThatAreNoFileEndWithTheirReason) {
    // Using file.txt as a parent folder provokes "Not a directory", and using folder as a file
    // provokes "Is a directory". The statuses differ by tool: tscheck ends with 2 when it cannot
    // read its input, while the other two end with 1 for files they cannot read or create.
    const std::vector<Case> cases = {
        {kTscheck, {"{dir}/folder"}, 2, "{dir}/folder: cannot read: Is a directory", {}},
        {kTscheck, {"-q", "{dir}/missing.ts"}, 2, "{dir}/missing.ts: cannot read: No such file or directory", {}},
        {kTsmuxCli,
         {"{dir}/folder", "{dir}/audio.aac", "{dir}/out.ts"},
         1,
         "cannot read {dir}/folder: Is a directory",
         {"{dir}/out.ts"}},
        {kTsmuxCli,
         {"{dir}/video.h264", "{dir}/missing.aac", "{dir}/out.ts"},
         1,
         "cannot read {dir}/missing.aac: No such file or directory",
         {"{dir}/out.ts"}},
        {kTsmuxCli,
         {"{dir}/empty.h264", "{dir}/audio.aac", "{dir}/out.ts"},
         1,
         "{dir}/empty.h264 holds no H.264 access unit",
         {"{dir}/out.ts"}},
        {kTsmuxCli,
         {"{dir}/video.h264", "{dir}/audio.aac", "{dir}/folder"},
         1,
         "cannot create {dir}/folder: Is a directory",
         {}},
        {kTsmuxCli,
         {"--segment-seconds", "1", "{dir}/video.h264", "{dir}/audio.aac", "{dir}/file.txt/seg%d.ts"},
         1,
         "cannot create {dir}/file.txt/seg0.ts: Not a directory",
         {}},
        {kMediaSynth,
         {"--form", "hls", "--out", "{dir}/file.txt", "--seconds", "1"},
         1,
         "{dir}/file.txt is not a folder",
         {}},
        {kMediaSynth,
         {"--form", "mp4", "--out", "{dir}/file.txt/sub", "--seconds", "1"},
         1,
         "cannot create the folder {dir}/file.txt/sub: Not a directory",
         {}},
        {kMediaSynth,
         {"--form", "bgra", "--out", "{dir}/folder", "--seconds", "1"},
         1,
         "cannot create {dir}/folder: Is a directory",
         {}},
        {kMediaSynth,
         {"--form", "bgra", "--out", "{dir}/file.txt/x.bgra", "--seconds", "1"},
         1,
         "cannot create {dir}/file.txt/x.bgra: Not a directory",
         {}},
    };
    for (const Case& c : cases) {
        expectRefused(expand(c));
    }
    // This folder exists before the runs, so it cannot stand among the absent paths; that nothing
    // was written into it is checked here instead.
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST_F(BadInput, FoldersWithoutWritePermissionEndWithTheirReason) {
    // Root writes into any folder: as root, the programs run as nobody.
    std::vector<std::string> as;
    // Permission bits do not stop root, so without the change of user the programs would succeed
    // and the test would fail for the wrong reason.
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "running as root, and no setpriv to run the programs as another user";
        }
        as = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    fs::create_directories(dir / "locked");
    // Read and enter for everyone, write for nobody: the programs can open and list the folder,
    // but creating a file or subfolder in it fails.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::vector<Case> cases = {
        {kMediaSynth,
         {"--form", "hls", "--out", "{dir}/locked", "--seconds", "1"},
         1,
         "cannot write in the folder {dir}/locked: Permission denied",
         {}},
        {kMediaSynth,
         {"--form", "mp4", "--out", "{dir}/locked/sub", "--seconds", "1"},
         1,
         "cannot create the folder {dir}/locked/sub: Permission denied",
         {}},
        {kTsmuxCli,
         {"{dir}/video.h264", "{dir}/audio.aac", "{dir}/locked/out.ts"},
         1,
         "cannot create {dir}/locked/out.ts: Permission denied",
         {}},
    };
    for (const Case& c : cases) {
        expectRefused(expand(c), as);
    }
    // Write access is given back so that the clean-up can remove the folder even if something was
    // left in it; the teardown adds rights to the scratch folder only, not to those below it.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

// A write that fails makes the run fail, and what is reported is what is on disk.
TEST_F(BadInput, FailedWritesFailTheRunAndClaimOnlyWhatIsThere) {
    struct Write {
        std::string form;
        std::string out;
        std::string message;
    };
    // The first two forms write into a folder and meet the size limit set below; the third writes
    // to /dev/full, a device on which every write fails for lack of space.
    const std::vector<Write> writes = {
        {"hls", "{dir}/limited-hls", "File too large"},
        {"mp4", "{dir}/limited-mp4", "File too large"},
        {"bgra", "/dev/full", "No space left on device"},
    };
    // An ignored signal stays ignored across exec, so the trap set in the shell still holds in the
    // program. exec also replaces the shell, so the status seen is the program's own.
    for (const auto& w : writes) {
        SCOPED_TRACE(w.form);
        const std::string out = expand(w.out);
        // Files may grow to 20 KiB: the first segment fails. SIGXFSZ ignored, so the write returns its error.
        const ChildResult r =
            runThrough({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 20; exec \"$@\"", "_"}, kMediaSynth,
                       {"--form", w.form, "--out", out, "--seconds", "11", "--size", "320x240"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("media-synth: the recording failed: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
        EXPECT_FALSE(claimsFinish(r.out)) << r.out;
        // The device has no folder to look into. For the other forms each segment reported must
        // exist as a file; reporting none is fine, since the limit may stop the first one.
        if (w.form != "bgra") {
            for (const auto& segment : reportedSegments(r.out)) {
                EXPECT_TRUE(fs::is_regular_file(fs::path(out) / segment)) << segment;
            }
        }
    }
}

// What the programs print is their result: a report that cannot be written fails the run.
TEST_F(BadInput, AReportThatCannotBeWrittenFailsTheRun) {
    const std::string ts = (dir / "report.ts").string();
    // A good stream is made first, with ASSERT, so that tscheck has nothing to complain about but
    // its output.
    ASSERT_EQ(runChild(kTsmuxCli, {(dir / "video.h264").string(), (dir / "audio.aac").string(), ts}).status, 0);
    const std::vector<Case> cases = {
        {kTscheck, {ts}, 2, "cannot write the report to standard output", {}},
        {kMediaSynth,
         {"--form", "hls", "--out", "{dir}/report-hls", "--seconds", "1", "--size", "64x64"},
         1,
         "cannot write the report lines",
         {}},
    };
    for (const Case& c : cases) {
        // Only standard output is redirected, inside the shell, so the message on standard error
        // still reaches the test.
        expectRefused(expand(c), {"/bin/bash", "-c", "exec \"$@\" >/dev/full", "_"});
    }
}

// An earlier run's files never mix with a new run's: refused without --overwrite, removed with it; a file of
// the user's own stays.
TEST_F(BadInput, AnEarlierRunIsRefusedOrReplacedWhole) {
    // Files of both forms are planted for each form, so a new run must also clear what the other
    // form left. The numbers 7 and 3 are ones the new run does not write, so a leftover cannot be
    // hidden by a new file of the same name.
    const std::vector<std::string> earlier = {"7.ts", "3.mp4", "3.audio.ts", "playlist.m3u8", "playlist.m3u8.tmp"};
    for (const std::string form : {"hls", "mp4"}) {
        SCOPED_TRACE(form);
        const fs::path out = dir / ("earlier-" + form);
        fs::create_directories(out);
        for (const auto& f : earlier) {
            writeBytes(out / f, {'o', 'l', 'd'});
        }
        writeBytes(out / "notes.txt", {'m', 'i', 'n', 'e'});
        // Taken before the first run, to show that a refusal neither adds nor removes a name.
        const std::vector<std::string> before = names(out);
        const std::vector<std::string> args = {"--form",    form, "--out",  out.string(),
                                               "--seconds", "6",  "--size", "320x240"};

        // The refused run comes first, on the same folder: it has to leave the old files there for
        // the second run to replace.
        ChildResult r = runChild(kMediaSynth, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("media-synth: " + out.string() + " already holds "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
        EXPECT_FALSE(claimsFinish(r.out)) << r.out;
        EXPECT_EQ(names(out), before) << "a refused run changed the folder";

        std::vector<std::string> overwrite = args;
        overwrite.push_back("--overwrite");
        r = runChild(kMediaSynth, overwrite);
        // ASSERT, because the checks below look at files that only a successful run leaves.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(claimsFinish(r.out)) << r.out;
        // Two segments of this run (5 s and the rest), listed as reported, and nothing of the earlier run.
        std::vector<std::string> expected =
            form == "hls" ? std::vector<std::string>{"0.ts", "1.ts", "playlist.m3u8"}
                          : std::vector<std::string>{"0.audio.ts", "0.mp4", "1.audio.ts", "1.mp4"};
        // The user's file is expected to survive. It is appended last, so the list is sorted again
        // to match the order names() gives.
        expected.push_back("notes.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(out), expected);
        // Only the main media files have "segment" lines: the playlist and the separate audio
        // files are in the folder but not in the report.
        const std::vector<std::string> reported = reportedSegments(r.out);
        EXPECT_EQ(reported, (form == "hls" ? std::vector<std::string>{"0.ts", "1.ts"}
                                           : std::vector<std::string>{"0.mp4", "1.mp4"}));
        // The contents are compared too, since the list of names would not show that the file had
        // been overwritten.
        EXPECT_EQ(testsupport::readFile(out / "notes.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
        if (form == "hls") {
            const std::vector<std::uint8_t> bytes = testsupport::readFile(out / "playlist.m3u8");
            const std::string text(bytes.begin(), bytes.end());
            EXPECT_EQ(text.find("7.ts"), std::string::npos) << text;
            // The line breaks make this match a whole line, so the entry must be the bare file
            // name, not a longer path or another number ending in 1.
            EXPECT_NE(text.find("\n1.ts\n"), std::string::npos) << text;
        }
    }
}

} // namespace
