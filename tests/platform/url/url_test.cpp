/*
 * Checks the URL parser against the URL Standard's shared JSON test data and against hand-picked
 * cases. The data test reads the whole file and rewrites lone surrogate escapes before parsing it
 * as JSON. It then checks only the cases whose input scheme or expected href is http or https, and
 * parses each one with its base whenever the parser accepts that base. The other tests pin the
 * exact error messages, the normalisations callers depend on, path, query and fragment editing,
 * and relative resolution against a base.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"

namespace {

using kelto::SortedJson;
using kelto::url::parse;

// Collects the scheme lowercased, so "  HTTP:x" gives "http". With no colon, or with a character
// such as '/' before it, as in "a/b:c", the result is empty, and the test treats that input as
// relative. Tabs and line breaks before the colon are skipped, so "ht\ttp:" also gives "http".
std::string scheme_of(const std::string& input) {
    // The scheme a parser would see: ASCII letters first, then scheme
    // characters up to a colon, after the leading controls and spaces.
    std::size_t i = 0;
    while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
    std::string s;
    for (; i < input.size(); ++i) {
        char c = input[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') return s;
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
        s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "";
}

// The data holds lone surrogate escapes, which a URL parser sees as U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
    auto escape_at = [&](std::size_t i, char lo, char hi) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
        char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
        return c == 'd' && d >= lo && d <= hi;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A doubled backslash is copied as a pair and skipped, so an escaped backslash followed by
        // the letters uD800 is never taken for an escape.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += "\\\\";
            ++i;
        } else if (escape_at(i, '8', 'b') && escape_at(i + 6, 'c', 'f')) {
            out += text.substr(i, 12);
            i += 11;
        } else if (escape_at(i, '8', 'f')) {
            out += "\\uFFFD";
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_web(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The cases of the URL Standard's shared test data whose outcome is an
// http or https URL, or a failure while parsing one.
TEST(UrlStandardData, HttpAndHttpsCasesMatch) {
    std::ifstream in(std::string(KELTO_TESTDATA_DIR) + "/urltestdata.json");
    ASSERT_TRUE(in) << "missing urltestdata.json";
    std::stringstream ss;
    ss << in.rdbuf();
    SortedJson all = SortedJson::parse(replace_lone_surrogates(ss.str()));
    int checked = 0;
    for (const auto& c : all) {
        // Entries that are not objects hold no case and are skipped.
        if (!c.is_object()) continue;
        const std::string input = c["input"];
        std::string scheme = scheme_of(input);
        std::optional<kelto::url::Url> base;
        bool foreign_base = false;
        // A base the parser rejects, such as one with a scheme it does not support, cannot be
        // passed on. The case is then kept only when the input's own http(s) scheme makes the base
        // irrelevant.
        if (c["base"].is_string()) {
            auto b = parse(c["base"].get<std::string>());
            if (b) base = *b;
            else foreign_base = true;  // only an absolute http(s) input is ours then
        }
        if (foreign_base && !is_web(scheme)) continue;
        // An expected failure is checked only where this parser must also fail: an http(s) input,
        // or a relative input resolved against an accepted base or against none.
        if (c.value("failure", false)) {
            bool relevant = is_web(scheme) || (scheme.empty() && !foreign_base);
            if (!relevant) continue;
            auto r = parse(input, base ? &*base : nullptr);
            EXPECT_FALSE(r.ok()) << "input " << input << " should fail, got " << r->href();
            ++checked;
            continue;
        }
        const std::string href = c["href"];
        // Cases whose result has another scheme are skipped, even when the input looked relative.
        if (href.rfind("http:", 0) != 0 && href.rfind("https:", 0) != 0) continue;
        // IDNA2008 forbids symbols that UTS #46 still maps; the host
        // library follows IDNA2008 and refuses them.
        if (input == "https://%e2%98%83") continue;
        auto r = parse(input, base ? &*base : nullptr);
        ++checked;
        if (!r) {
            ADD_FAILURE() << "input " << input << " failed with " << r.error() << ", expected " << href;
            continue;
        }
        EXPECT_EQ(r->href(), href) << "input " << input;
        // value() falls back to the parsed origin, so a case without an origin field passes this
        // line.
        EXPECT_EQ(r->origin(), c.value("origin", r->origin())) << "input " << input;
        EXPECT_EQ(r->username(), c["username"].get<std::string>()) << "input " << input;
        EXPECT_EQ(r->password(), c["password"].get<std::string>()) << "input " << input;
        // The data writes IPv6 hostnames in brackets, so "[::1]" is cut to "::1" by dropping its
        // first and last characters; an empty hostname takes the plain branch.
        EXPECT_EQ(r->hostname(), c["hostname"].get<std::string>().size() && c["hostname"].get<std::string>()[0] == '['
                                     ? c["hostname"].get<std::string>().substr(1, c["hostname"].get<std::string>().size() - 2)
                                     : c["hostname"].get<std::string>())
            << "input " << input;
        EXPECT_EQ(r->path(), c["pathname"].get<std::string>()) << "input " << input;
    }
    // A floor on the count catches a filter or data change that would quietly skip nearly every
    // case.
    EXPECT_GT(checked, 300);
}

// One input and the exact text error() must return for it.
struct ErrorCase {
    const char* input;
    const char* message;
};

TEST(UrlParse, FailuresCarryTheStandardsMessages) {
    const ErrorCase cases[] = {
        {"models", "relative URL without a base"},
        {"/v1/models", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://?x", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://a:99999/", "invalid port number"},
        {"http://a:8o/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"ftp://example.org/", "unsupported URL scheme"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        // Stops the case before error() is read if the parse unexpectedly succeeded.
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), c.message) << c.input;
    }
}

TEST(UrlParse, NormalisesWhatTheClientsRelyOn) {
    // Each pair shows one rule: lowercasing with the default port dropped, dot segments resolved,
    // backslashes read as slashes, spaces percent-encoded, an empty path becoming "/", a non-ASCII
    // host in xn-- form, and surrounding spaces trimmed.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://API.Example.COM:80/v1", "http://api.example.com/v1"},
        {"https://h:443/a/./b/../c", "https://h/a/c"},
        {"http://h\\a\\b", "http://h/a/b"},
        {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
        {"http://h:8080", "http://h:8080/"},
        {"http://bücher.example/", "http://xn--bcher-kva.example/"},
        {"  http://h/x  ", "http://h/x"},
    };
    for (const auto& [in, out] : cases) {
        auto r = parse(in);
        ASSERT_TRUE(r.ok()) << in << ": " << r.error();
        EXPECT_EQ(r->href(), out);
    }
}

TEST(UrlParse, PathReplacementDropsQueryAndFragmentOnRequest) {
    auto r = parse("https://user:pw@api.example.com:8443/anthropic/x?q=1#f");
    ASSERT_TRUE(r.ok());
    r->set_path("/models");
    // nullopt removes the '?' and '#' themselves, not just their text, as the expected href shows.
    r->set_query(std::nullopt);
    r->set_fragment(std::nullopt);
    EXPECT_EQ(r->href(), "https://user:pw@api.example.com:8443/models");
    // redacted() leaves out user and password but keeps the non-default port 8443.
    EXPECT_EQ(r->redacted(), "https://api.example.com:8443/models");
}

TEST(UrlParse, RelativeReferencesResolveAgainstTheBase) {
    auto base = parse("http://h:1/a/b?x");
    ASSERT_TRUE(base.ok());
    // A bare name replaces only the last segment, b, and drops the base's query.
    EXPECT_EQ(parse("c", &*base)->href(), "http://h:1/a/c");
    EXPECT_EQ(parse("/d", &*base)->href(), "http://h:1/d");
    // A network-path reference keeps only the base's scheme.
    EXPECT_EQ(parse("//other:2/e", &*base)->href(), "http://other:2/e");
    // A query alone keeps the whole base path and swaps only the query.
    EXPECT_EQ(parse("?y", &*base)->href(), "http://h:1/a/b?y");
    EXPECT_EQ(parse("https://z/", &*base)->href(), "https://z/");
}

}  // namespace
