// The test host's line writer: a long line that goes into a pipe by
// reference reaches the reader as it was written, whatever the caller does
// with its parts afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/line_writer.h"

namespace kelto::testing {
namespace {

TEST(LineWriter, APipeReadLateGetsTheLineAsWrittenThoughTheCallerReusedItsParts) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 0);
    std::string head = R"({"channel":1,"message":{"type":"data","data":")";  // on the heap
    std::string tail = "\"}}";                                               // in this frame
    std::string text(200000, 'Q');
    const std::string expected = head + text + tail + "\n";
    {
        LineWriter writer(p[1]);
        // Nobody reads yet: the writer stops waiting and holds the line.
        ASSERT_TRUE(writer.owned_line(head, std::move(text), tail));
        std::fill(head.begin(), head.end(), '#');
        std::fill(tail.begin(), tail.end(), '#');
        std::string got;
        char area[65536];
        while (got.size() < expected.size()) {
            ssize_t n = ::read(p[0], area, sizeof area);
            ASSERT_GT(n, 0);
            got.append(area, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(got == expected) << got.substr(0, 60) << " … " << got.substr(got.size() - 5);
    }
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace kelto::testing
