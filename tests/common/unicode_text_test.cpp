// Lower-casing, White_Space trimming and OS error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/os_error.h"
#include "common/text.h"

namespace kelto {
namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(ToLower, FullMappingWithFinalSigma) {
    for (const auto& c : std::vector<Case>{
             {"README.md", "readme.md"},
             {"\xC3\x89" "CLAIR", "\xC3\xA9" "clair"},                 // É
             {"\xC4\xB0" "stanbul", "i\xCC\x87" "stanbul"},            // İ: two code points
             {"\xE2\x84\xAA", "k"},                                    // KELVIN SIGN
             {"\xE1\xBA\x9E", "\xC3\x9F"},                             // ẞ -> ß
             {"\xC3\x9F", "\xC3\x9F"},                                 // ß has no one-letter lower form but itself
             {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                         // fullwidth A
             {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // DESERET CAPITAL LONG I
             {"\xE1\xB2\x90", "\xE1\x83\x90"},                         // Georgian Mtavruli AN
             {"\xE1\xBE\x88", "\xE1\xBE\x80"},                         // ᾈ: title-case to lower
             {"\xCE\xA3", "\xCF\x83"},                                 // Σ alone
             {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                 // ΟΣ: final
             {"\xCE\x9F\xCE\xA3" "A", "\xCE\xBF\xCF\x83" "a"},         // followed by a letter
             {"\xCE\x9F\xCE\xA3" ".txt", "\xCE\xBF\xCF\x83" ".txt"},  // '.' is case-ignorable, then a letter
             {"\xCE\x9F\xCE\xA3" " x", "\xCE\xBF\xCF\x82" " x"},       // a space ends the word
             {"\xCE\x9F" "'\xCE\xA3", "\xCE\xBF" "'\xCF\x82"},         // skipping an apostrophe before
             {"1\xCE\xA3", "1\xCF\x83"},                               // no cased letter before
             {"a\xFF" "B", "a\xFF" "b"},                               // invalid bytes kept
             {"SRC/DRIVERS/\xC3\x89" "T\xC3\x89", "src/drivers/\xC3\xA9" "t\xC3\xA9"},  // past the ASCII run
             {"ABCDEFGH\xCE\xA3", "abcdefgh\xCF\x82"},               // final: the letter before is ASCII
             {"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
        std::string reused = "what an earlier, longer call left behind";
        to_lower_into(c.in, reused);
        EXPECT_EQ(reused, c.out);
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
    for (const auto& c : std::vector<Case>{
             {"  ls -la\t\n", "ls -la"},
             {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // NBSP, ideographic space, line separator
             {"\xC2\x85" "x\x0B\x0C\r", "x"},                  // NEL, VT, FF
             {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},         // zero-width space is not White_Space
             {"\x1F" "x", "\x1F" "x"},                         // nor the unit separator
             {" \xFF ", "\xFF"},
             {" \t ", ""},
             {"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.out);
    }
}

TEST(OsErrorText, DescriptionThenNumber) {
    for (int e : {ENOENT, ENOTDIR, EISDIR, EEXIST, EXDEV}) {
        EXPECT_EQ(os_error(e), std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
}

TEST(DisplayPath, ReplacesInvalidUtf8) {
    EXPECT_EQ(display_path("/tmp/caf\xE9/x"), "/tmp/caf\xEF\xBF\xBD/x");
    EXPECT_EQ(display_path("/tmp/ok"), "/tmp/ok");
}

// Valid text comes back as the very bytes given; only invalid text is copied.
TEST(Utf8LossyView, CopiesOnlyInvalidText) {
    std::string scratch;
    const std::string valid = "linux/drivers/caf\xC3\xA9/long-enough-name.c";
    EXPECT_EQ(utf8_lossy_view(valid, scratch).data(), valid.data());
    EXPECT_TRUE(scratch.empty());
    const std::string invalid = "linux/drivers/caf\xE9/long-enough-name.c";
    EXPECT_EQ(utf8_lossy_view(invalid, scratch), "linux/drivers/caf\xEF\xBF\xBD/long-enough-name.c");
    EXPECT_EQ(utf8_lossy_view("ok", scratch), "ok");
}

}  // namespace
}  // namespace kelto
