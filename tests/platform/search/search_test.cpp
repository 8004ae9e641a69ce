// The line searcher over files: line numbers, the stop at the first NUL,
// byte-order marks, long lines and lines across buffer refills.
#include "platform/search/search.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/host_client.h"

namespace kelto::search {
namespace {

using namespace std::literals;

// Matches a fixed needle with std::string_view::find from the given offset, giving npos when it is
// absent.
class Substring final : public Matcher {
public:
    explicit Substring(std::string needle) : needle_(std::move(needle)) {}
    std::size_t find(std::string_view text, std::size_t from) override { return text.find(needle_, from); }

private:
    std::string needle_;
};

// Records each reported line with its number; line returns false once stop_after lines are held,
// telling the searcher to stop, and the SIZE_MAX default never gets there.
struct Collect final : Sink {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::size_t stop_after = SIZE_MAX;
    bool line(std::uint64_t n, std::string_view text) override {
        lines.emplace_back(n, std::string(text));
        return lines.size() < stop_after;
    }
};

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// Writes the bytes to a fresh temporary file in binary mode, closes the stream before reopening
// the file read-only, then searches the descriptor; hint passes the file size or 0, so both the
// known-size and unknown-size paths run.
Lines search_file(const std::string& bytes, const std::string& needle, bool hint = true) {
    testing::TempDir tmp;
    const std::string path = tmp / "f";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Searcher s;
    Substring m(needle);
    Collect c;
    s.search_fd(fd, hint ? bytes.size() : 0, m, c);
    ::close(fd);
    return c.lines;
}

// Builds UTF-16 text led by its byte-order mark, writing each 16-bit unit as two bytes in the
// chosen order; for example u'A' becomes 41 00 little-endian and 00 41 big-endian.
std::string utf16(std::u16string_view text, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t u : text) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

TEST(Searcher, Lines) {
    struct Case {
        std::string bytes;
        std::string needle;
        Lines want;
    };
    const std::vector<Case> cases = {
        {"a x\nb\nc x\n", "x", {{1, "a x"}, {3, "c x"}}},
        {"x x x\n", "x", {{1, "x x x"}}},          // once per line
        {"one\r\ntwo x\r\n", "x", {{2, "two x\r"}}},  // the CR stays
        {"no end x", "x", {{1, "no end x"}}},       // a last line without a line feed
        {"a x\nb x\0c x\nd x\n"s, "x", {{1, "a x"}, {2, "b x"}}},  // nothing after the NUL
        {"\0x\n"s, "x", {}},
        {"\xEF\xBB\xBFx at start\n", "x", {{1, "x at start"}}},  // UTF-8 mark dropped
        {utf16(u"first\nsecond é x\n", false), "é x", {{2, "second é x"}}},
        {utf16(u"x big\n", true), "x", {{1, "x big"}}},
        {utf16(u"a\nb x\0c x\n"sv, false), "x", {{2, "b x"}}},  // NUL after decoding
        {"", "x", {}},
        {"\n\n\nx\n", "x", {{4, "x"}}},
    };
    for (const auto& c : cases) {
        // Each case runs with and without the size hint, and both runs must give the same lines.
        for (const bool hint : {true, false}) {
            EXPECT_EQ(search_file(c.bytes, c.needle, hint), c.want) << ::testing::PrintToString(c.bytes) << " hint " << hint;
        }
    }
}

TEST(Searcher, LongLinesAndRefills) {
    // Lines over 64 KiB, and many lines across several buffer refills.
    const std::string big(200 * 1024, 'a');
    std::string text = "x0\n" + big + "x1" + big + "\n";
    for (int i = 0; i < 50000; ++i) text += (i % 1000 == 0 ? "x line " : "plain line ") + std::to_string(i) + "\n";
    // The last line, number 50003, has no line feed and ends the file.
    text += big + "x2";
    const Lines found = search_file(text, "x", false);
    // Two leading matches, 50 from the loop and the last line make 53; found[51] is the line for i
    // = 49000, number 3 + 49000.
    ASSERT_EQ(found.size(), 2u + 50u + 1u);
    EXPECT_EQ(found[0], (std::pair<std::uint64_t, std::string>{1, "x0"}));
    EXPECT_EQ(found[1].first, 2u);
    EXPECT_EQ(found[1].second.size(), big.size() * 2 + 2);
    EXPECT_EQ(found[2], (std::pair<std::uint64_t, std::string>{3, "x line 0"}));
    EXPECT_EQ(found[51], (std::pair<std::uint64_t, std::string>{3 + 49000, "x line 49000"}));
    EXPECT_EQ(found[52].first, 3u + 50000u);
    EXPECT_TRUE(found[52].second.ends_with("ax2"));
}

TEST(Searcher, StopsWhenTheSinkSaysSo) {
    Searcher s;
    Substring m("x");
    Collect c;
    c.stop_after = 2;
    // Three lines match, but the sink refuses after the second, so search_bytes reports stopped
    // and no third line is collected.
    EXPECT_EQ(s.search_bytes("x\nx\nx\n", m, c), Outcome::stopped);
    EXPECT_EQ(c.lines.size(), 2u);
}

TEST(Searcher, Utf16Decoding) {
    // A pair of surrogates and an unpaired one.
    const std::string le = std::string("\x3D\xD8\x00\xDE", 4) + std::string("\x00\xD8\x41\x00", 4);
    EXPECT_EQ(utf16_to_utf8(le, false), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A");
}

}  // namespace
}  // namespace kelto::search
