/*
 * Checks the shared text and encoding helpers against fixed vectors and independent references:
 * Z85 and bridge keys, lossy UTF-8 repair, Base64 in both directions, and the JSON readers, float
 * formatting and string writing. Base64 is checked against published vectors and also against a
 * six-bits-at-a-time encoder written inside the test. The call-reader test compares the call
 * reader's tree with the plain reader's tree twice, once before and once after
 * settle_kept_integers. Each test builds its own inputs and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "app/bridge_key.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"

namespace kelto {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
    // The vector of the Z85 specification (ZeroMQ RFC 32).
    std::array<std::uint8_t, 8> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
}

TEST(BridgeKey, TwentyCharactersAndDifferentEachTime) {
    auto a = make_bridge_key();
    auto b = make_bridge_key();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), 20u);
    // Two keys made one after the other must differ, so a key is not fixed.
    EXPECT_NE(*a, *b);
}

TEST(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
    struct Case {
        std::string in, out;
    };
    // r stands for one replacement character in the expected outputs. The cases show how many
    // replacements each invalid run becomes: one for a truncated sequence, one per byte for a
    // surrogate or an overlong form.
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"caf\xC3\xA9", "caf\xC3\xA9"},
             {"a\xFF" "b", "a" + r + "b"},
             {"\xE2\x82", r},                    // truncated 3-byte sequence: one replacement
             {"\xE2\x82" "A", r + "A"},
             {"\xED\xA0\x80", r + r + r},        // surrogate: each byte
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
             {"\xC0\xAF", r + r},                // overlong
         }) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        // The input counts as valid exactly when lossy repair leaves it unchanged, so the two
        // functions must agree on every case.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
    // Lengths 0 to 6 cover every padding case. The last input holds a NUL and high bytes and is
    // built with an explicit length so that the NUL is kept.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
        auto decoded = base64_decode(base64_encode(s));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, s);
    }
    // RFC 4648's vectors.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(in), out) << in;
    }
    // Every byte value at every offset of a group.
    std::string all;
    // Multiplying by 7, which is odd, makes each 256-byte block hold every byte value once.
    // Because 256 leaves remainder 1 when divided by 3, each value's three occurrences fall at
    // offsets 0, 1 and 2 of a 3-byte group.
    for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7 % 256);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    // These are rejected in turn: a missing pad, a pad inside a group, a character outside the
    // alphabet, and data after padding.
    for (const char* bad : {"Zm8", "Zm=8", "Z!8=", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// Against a plain six-bits-at-a-time encoding, at every length up to a few
// of the encoder's wide steps (of 6 and of 24 bytes), so each tail after
// them is met, and on a long buffer of every byte value.
TEST(Base64, MatchesABitByBitEncodingAtEveryLength) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Reference encoder: bits gathers the input bytes, have counts the bits not yet written, and
    // each inner step writes the top six. For "f" (0x66), have becomes 8 and index 25 is written.
    // The 2 bits left over are shifted left by 4 to give index 32. Padding then gives "Zg==".
    const auto plain = [&](const std::string& in) {
        std::string out;
        std::size_t bits = 0, have = 0;
        for (unsigned char c : in) {
            bits = (bits << 8) | c;
            for (have += 8; have >= 6; have -= 6) out += alphabet[(bits >> (have - 6)) & 63];
        }
        if (have) out += alphabet[(bits << (6 - have)) & 63];
        while (out.size() % 4) out += '=';
        return out;
    };
    std::string in;
    for (int n = 0; n <= 128; ++n) {
        EXPECT_EQ(base64_encode(in), plain(in)) << "length " << n;
        in += static_cast<char>((n * 151 + 7) % 256);
    }
    std::string lots;
    // Bytes are added one at a time until the length is exactly 2^20 + 7, which leaves a tail of 2
    // bytes after 3-byte groups and 23 bytes after 24-byte steps.
    for (std::uint32_t x = 1; lots.size() < (1u << 20) + 7; x = x * 1103515245u + 12345u) lots += static_cast<char>(x >> 23);
    EXPECT_EQ(base64_encode(lots), plain(lots));
}

TEST(Json, NestingBeyondTheLimitIsAnErrorNotACrash) {
    // 127 levels of nesting parse. 100000 opening brackets must produce the limit error rather
    // than recursing until the stack runs out.
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_TRUE(parse_json(ok).ok());
    std::string deep(100000, '[');
    auto r = parse_json(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded");
}

// A call's reader differs from the plain one only in the integers past the
// 64-bit range it keeps; settled, its tree is the plain reader's.
TEST(Json, TheCallReaderKeepsOnlyIntegersPastTheRange) {
    // Array "a" holds the first value past each end of the 64-bit range, then the two extreme
    // in-range values, then two floats. Only the first two are kept as digits; "d" is a string of
    // digits and is not kept.
    const std::string text =
        R"({"a":[18446744073709551616,-9223372036854775809,18446744073709551615,-9223372036854775808,1e3,2.5],)"
        R"("b":{"c":100000000000000000000000000001,"c":7},"d":"18446744073709551616","e":[[[]]],"f":null})";
    auto plain = parse_json(text);
    auto kept = parse_call_json(text);
    ASSERT_TRUE(plain.ok() && kept.ok());
    EXPECT_EQ(kept_integer_digits((*kept)["a"][0]), "18446744073709551616");
    EXPECT_EQ(kept_integer_digits((*kept)["a"][1]), "-9223372036854775809");
    for (int i = 2; i < 6; ++i) EXPECT_EQ((*kept)["a"][i], (*plain)["a"][i]) << i;
    EXPECT_EQ(kept_integer_digits((*kept)["d"]), std::nullopt);
    EXPECT_EQ(describe_json_value((*kept)["a"][1]), "integer `-9223372036854775809`");
    // The kept digits make the two trees differ until settle_kept_integers turns them into what
    // the plain reader produced. After that, the trees and their compact text match.
    EXPECT_NE(*kept, *plain);
    settle_kept_integers(*kept);
    EXPECT_EQ(*kept, *plain);
    EXPECT_EQ(dump_compact(*kept), dump_compact(*plain));

    // In order, these are an unclosed object, a trailing comma, two values, empty text, an
    // out-of-range float and a leading zero. Both readers must fail on each with the same error
    // text.
    for (const char* bad : {"{\"a\":1", "[1,]", "1 2", "", "[1e400]", "{\"a\":01}"}) {
        auto p = parse_json(bad);
        auto k = parse_call_json(bad);
        ASSERT_FALSE(p.ok() || k.ok()) << bad;
        EXPECT_EQ(k.error(), p.error()) << bad;
    }
    // 129 levels exceed the call reader's limit. Dropping the outer pair leaves 128 levels, which
    // still parse.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    EXPECT_EQ(parse_call_json(deep).error(), "recursion limit exceeded");
    EXPECT_TRUE(parse_call_json(deep.substr(1, 256)).ok());
}

TEST(Json, FloatsAreWrittenAsTheReaderWritesThem) {
    // Whole numbers keep a trailing .0 and no exponent is ever written. 2^64 prints as its
    // shortest round-trip digits padded with zeros, and 1e-7 prints as a plain decimal.
    EXPECT_EQ(format_float_like_reader(1.0), "1.0");
    EXPECT_EQ(format_float_like_reader(1.5), "1.5");
    EXPECT_EQ(format_float_like_reader(100.0), "100.0");
    EXPECT_EQ(format_float_like_reader(18446744073709551616.0), "18446744073709552000.0");
    EXPECT_EQ(format_float_like_reader(1e-7), "0.0000001");
    EXPECT_EQ(format_float_like_reader(-2.25), "-2.25");
}

TEST(Json, InvalidUtf8InResultsBecomesReplacementCharacters) {
    Json v = Json::object();
    // The invalid byte in the stored string becomes a replacement character in the written text
    // instead of causing an error.
    v["path"] = std::string("a\xFFz");
    EXPECT_EQ(dump_compact(v), "{\"path\":\"a\xEF\xBF\xBDz\"}");
}

}  // namespace
}  // namespace kelto
