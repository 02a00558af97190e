/*
 * Pins the exact text that errors and described values produce, mostly through tables of inputs
 * and expected strings. CaptureError stands in for an enumeration-like error and feeds the first
 * two tests; the others exercise NSError and the describing functions directly. The expected
 * strings are compared whole, so a change in spacing, quoting or key order fails a test.
 */
#include <Foundation/Describing.h>
#include <Foundation/Error.h>
#include <Foundation/NSError.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// An enumeration-like error in the shape the system's error types take.
class CaptureError : public ns::ErrorCopyable<CaptureError> {
public:
    enum class Case { noDevice, badStatus, failedWith };
    CaptureError(Case c, std::string text = {}, long status = 0, ns::ErrorPtr underlying = nullptr)
        : case_(c), text_(std::move(text)), status_(status), underlying_(std::move(underlying)) {}
    std::string description() const override {
        switch (case_) {
        case Case::noDevice:
            return ns::caseDescription("noDevice");
        case Case::badStatus:
            return ns::caseDescription("badStatus", {ns::debugDescribing(text_), std::to_string(status_)});
        case Case::failedWith:
            // This case needs an underlying error: the constructor defaults it to null, and it is
            // dereferenced here without a check.
            return ns::caseDescription("failedWith", {underlying_->description()});
        }
        return {};
    }
    std::string domain() const override { return "ZovovereZuv.CaptureError"; }
    // The position in Case is the error number shown to users, so noDevice is 0, badStatus 1 and
    // failedWith 2. Reordering the enumerators changes the localized sentences.
    long code() const override { return static_cast<long>(case_); }
    Case kind() const { return case_; }

private:
    Case case_;
    std::string text_;
    long status_;
    ns::ErrorPtr underlying_;
};

} // namespace

TEST(Error, EnumerationCasesDescribeThemselvesAndUseTheGenericSentence) {
    // Created ahead of the table because the third row nests it, and its whole description must
    // reappear inside "failedWith(...)".
    auto posix = std::make_shared<ns::NSError>(ns::NSError::posix(ENOENT, "/tmp/x"));
    const struct {
        CaptureError error;
        std::string description;
        std::string localized;
    } cases[] = {
        {CaptureError(CaptureError::Case::noDevice), "noDevice",
         "The operation couldn\u2019t be completed. (ZovovereZuv.CaptureError error 0.)"},
        {CaptureError(CaptureError::Case::badStatus, "say \"hi\"\n\\", -50), R"(badStatus("say \"hi\"\n\\", -50))",
         "The operation couldn\u2019t be completed. (ZovovereZuv.CaptureError error 1.)"},
        {CaptureError(CaptureError::Case::failedWith, {}, 0, posix),
         std::string("failedWith(Error Domain=NSPOSIXErrorDomain Code=2 \"") + std::strerror(ENOENT) +
             "\" UserInfo={NSFilePath=/tmp/x})",
         "The operation couldn\u2019t be completed. (ZovovereZuv.CaptureError error 2.)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.localizedDescription(), c.localized);
    }
}

TEST(Error, CopyOutlivesTheCaughtErrorAndKeepsItsType) {
    ns::ErrorPtr kept;
    try {
        throw CaptureError(CaptureError::Case::badStatus, "x", 7);
    } catch (const ns::Error& e) {
        // The handler knows only the base type, and the thrown object is gone once the handler
        // ends. The copy therefore has to be made by the object itself, with its full type, which
        // the cast below checks.
        kept = e.copy();
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->description(), "badStatus(\"x\", 7)");
    auto typed = std::dynamic_pointer_cast<const CaptureError>(kept);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->kind(), CaptureError::Case::badStatus);
}

TEST(Error, NSErrorRendersDomainCodeAndUserInfo) {
    // The rows show three rules: the quoted part is "(null)" without a description key, UserInfo
    // is left out when empty, and its keys come out sorted even though the last row lists
    // NSLocalizedDescription before A. A supplied description also replaces the generic localized
    // sentence.
    const struct {
        ns::NSError error;
        std::string description;
        std::string localized;
    } cases[] = {
        {ns::NSError("recorder.Thing", 4), "Error Domain=recorder.Thing Code=4 \"(null)\"",
         "The operation couldn\u2019t be completed. (recorder.Thing error 4.)"},
        {ns::NSError("NSFileHandleOperationException", 0,
                     {{"NSFileHandleOperationExceptionUnderlyingError", "ENOSPC"}}),
         "Error Domain=NSFileHandleOperationException Code=0 \"(null)\" "
         "UserInfo={NSFileHandleOperationExceptionUnderlyingError=ENOSPC}",
         "The operation couldn\u2019t be completed. (NSFileHandleOperationException error 0.)"},
        {ns::NSError("D", -1, {{ns::NSLocalizedDescriptionKey, "Disk full"}, {"A", "1"}}),
         "Error Domain=D Code=-1 \"Disk full\" UserInfo={A=1, NSLocalizedDescription=Disk full}", "Disk full"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.localizedDescription(), c.localized);
    }
}

TEST(Describing, DoublesUseShortestRoundTripText) {
    // Several rows sit on either side of a switch in notation: 0.0001 stays plain while 0.00001
    // becomes "1e-05", and 9999999999999998.0 stays plain while 1e16 becomes "1e+16". Whole values
    // keep ".0", and zero keeps its sign. 0.1 + 0.2 needs all 17 digits to read back as the same
    // double.
    const std::pair<double, const char*> cases[] = {
        {151.0 / 30, "5.033333333333333"},
        {149.0 / 30, "4.966666666666667"},
        {152.0 / 30, "5.066666666666666"},
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 0.0, "inf"},
        {-1.0 / 0.0, "-inf"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(ns::describing(value), text);
    // A float must be shortened at its own precision; widened to double first, it would print as
    // 0.10000000149011612.
    EXPECT_EQ(ns::describing(0.1f), "0.1");
    EXPECT_EQ(ns::describing(std::int64_t{-3}), "-3");
}

TEST(Describing, TextsAreQuotedAndEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"caf\u00e9 \U0001F34E", "\"caf\u00e9 \U0001F34E\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ns::debugDescribing(in), out);
}
