// Parent folder and file name of a path, as the atomic write takes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/fs/support.h"

namespace kelto::fs {
namespace {

// split_path returns optional views of the parent and the file name. Trailing and doubled
// separators and trailing or inner "." parts are skipped. A leading "." is kept as the parent. A
// path ending in ".." has a parent but no file name. A bare name has parent "".
TEST(SplitPath, ParentAndFileName) {
    struct Case {
        std::string path;
        std::optional<std::string> parent, name;
    };
    using S = std::string;
    for (const auto& c : std::vector<Case>{
             {"/", {}, {}},
             {"", {}, {}},
             {"//", {}, {}},
             {"/.", {}, {}},
             {"notes.md", S(""), S("notes.md")},
             {"/notes.md", S("/"), S("notes.md")},
             {"/a/b/notes.md", S("/a/b"), S("notes.md")},
             {"a//b", S("a"), S("b")},
             {"a/b/", S("a"), S("b")},
             {"a/b/.", S("a"), S("b")},
             {"a/./b", S("a"), S("b")},
             {"/./b", S("/"), S("b")},
             {"./b", S("."), S("b")},
             {".", S(""), {}},
             {"..", S(""), {}},
             {"x/..", S("x"), {}},
             {"/..", S("/"), {}},
         }) {
        SCOPED_TRACE(c.path);
        const PathSplit s = split_path(c.path);
        // The views are turned into strings so that they compare with the expected optionals.
        EXPECT_EQ(s.parent ? std::optional<std::string>(std::string(*s.parent)) : std::nullopt, c.parent);
        EXPECT_EQ(s.file_name ? std::optional<std::string>(std::string(*s.file_name)) : std::nullopt, c.name);
    }
    // join_path gives the bare name for an empty parent and adds no second slash after "/".
    EXPECT_EQ(join_path("", ".a.kelto.tmp"), ".a.kelto.tmp");
    EXPECT_EQ(join_path("/", ".a.kelto.tmp"), "/.a.kelto.tmp");
    EXPECT_EQ(join_path("/x", ".a.kelto.tmp"), "/x/.a.kelto.tmp");
}

// Nanoseconds are cut to whole milliseconds, and any time before 1970 gives 0. A negative
// nanosecond part is carried into the seconds: 1 s − 0.5 s is 500 ms. A nanosecond part of a full
// second or more gives 0.
TEST(MtimeMs, WholeMillisecondsAndNothingBefore1970) {
    EXPECT_EQ(mtime_ms(1234567890, 987654321), 1234567890987u);
    EXPECT_EQ(mtime_ms(0, 0), 0u);
    EXPECT_EQ(mtime_ms(0, 999999), 0u);
    EXPECT_EQ(mtime_ms(0, 1000000), 1u);
    EXPECT_EQ(mtime_ms(-1, 500000000), 0u);  // half a second before 1970
    EXPECT_EQ(mtime_ms(1, -500000000), 500u);  // normalised to 0 s + 0.5 s
    EXPECT_EQ(mtime_ms(5, 1000000000), 0u);
}

}  // namespace
}  // namespace kelto::fs
