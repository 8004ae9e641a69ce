// Replies written as text quote strings exactly as the JSON writer does.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace kelto {
namespace {

TEST(AppendJsonString, MatchesTheWriterForEveryAsciiByteAndUtf8) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    for (const std::string& text : {all, std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string()}) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, dump_compact(Json(text)));
    }
}

}  // namespace
}  // namespace kelto
