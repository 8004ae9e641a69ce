/*
 * Parses semantic versions and orders them by semver precedence. It also reads a JSON release
 * record: the version text, optional notes and date, and the `url` and `signature` of one
 * platform's entry. The version must parse, the signature must be non-empty and the URL must use
 * https, or the record is refused.
 */
#include "platform/updater/release.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "platform/url/url.h"

namespace kelto::updater {

namespace {

// Because `all_of` is false on empty text, empty identifiers such as the middle one in "1..2" are
// refused.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool parse_number(std::string_view s, std::uint64_t& out) {
    // Leading zeros such as "01" are refused, and `from_chars` refuses values that overflow 64
    // bits.
    if (!all_of(s, is_digit) || (s.size() > 1 && s[0] == '0')) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Always returns at least one piece: "a..b" gives "a", "", "b", and empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Numeric identifiers compare by length and then by text, so "9" sorts before "10" with no
// overflow on long digit runs; this relies on leading zeros being refused.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_of(a, is_digit), bn = all_of(b, is_digit);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b);
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
    return a.compare(b);
}

// A missing key or null gives empty text; any other non-string value is an error.
Result<std::string> optional_text(const SortedJson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(std::string("the release record's `") + key + "` is not a string");
    return it->get<std::string>();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    auto bad = [&] { return fail("`" + std::string(text) + "` is not a semantic version"); };
    std::string_view rest = text;
    // Build metadata after '+' is validated and then dropped, so it plays no part in `compare`; it
    // is cut off first so that a '-' inside it is not read as a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.'))
            if (!all_of(id, is_ident)) return bad();
        rest = rest.substr(0, plus);
    }
    Version v;
    // Only the first '-' separates the pre-release, so "1.0.0-rc-1" has the single identifier
    // "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!all_of(id, is_ident) || (all_of(id, is_digit) && id.size() > 1 && id[0] == '0')) return bad();
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return bad();
    return v;
}

int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above any of its pre-releases, so 1.0.0 is greater than 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_identifier(a.pre[i], b.pre[i])) return c < 0 ? -1 : 1;
    if (a.pre.size() == b.pre.size()) return 0;
    // When the common identifiers are equal, the shorter list is lower, so 1.0.0-alpha is less
    // than 1.0.0-alpha.1.
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Chosen at compile time; every build that is not aarch64 reports x86_64.
std::string_view platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Result<Release> parse_release(std::string_view body, std::string_view platform) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail("the release record is not a JSON object");
    const SortedJson& record = *parsed;
    Release r;
    auto version = record.find("version");
    if (version == record.end() || !version->is_string()) return fail("the release record has no `version`");
    r.version = version->get<std::string>();
    // The version is only checked here; the record keeps the text as given.
    if (auto v = parse_version(r.version); !v) return fail("the release record's version " + v.error());
    auto notes = optional_text(record, "notes");
    if (!notes) return std::move(notes).take_error();
    r.notes = std::move(*notes);
    auto date = optional_text(record, "pub_date");
    if (!date) return std::move(date).take_error();
    r.date = std::move(*date);

    auto platforms = record.find("platforms");
    if (platforms == record.end() || !platforms->is_object()) return fail("the release record has no `platforms`");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return fail("the release record has no download for " + std::string(platform));
    if (!entry->is_object()) return fail("the release record's entry for " + std::string(platform) + " is not an object");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string())
        return fail("the release record's entry for " + std::string(platform) + " has no `url`");
    if (signature == entry->end() || !signature->is_string() || signature->get<std::string>().empty())
        return fail("the release record's entry for " + std::string(platform) + " has no `signature`");
    r.url = url->get<std::string>();
    auto parsed_url = url::parse(r.url);
    // A URL that fails to parse is refused in the same way as one with any scheme other than
    // https.
    if (!parsed_url || parsed_url->scheme() != "https")
        return fail("the download URL for " + std::string(platform) + " is not an https URL: " + r.url);
    r.signature = signature->get<std::string>();
    return r;
}

}  // namespace kelto::updater
