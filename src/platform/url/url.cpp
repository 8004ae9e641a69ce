/*
 * Parses http and https URLs with the WHATWG URL standard's state machine, refusing every other
 * scheme. preprocess trims the input and removes tabs and newlines. Parser then walks the result
 * one byte per step: it collects text in buffer_ and writes components into a Url as each state
 * ends. Hosts go through parse_host, which sends them to the IPv6 parser, to IDNA conversion via
 * libidn2, or to the IPv4 parser when the last label is numeric. Url's accessors rebuild origin,
 * path and href from the stored components, and set_path reruns the parser from the path_start
 * state.
 */
#include "platform/url/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/text.h"

namespace kelto::url {

namespace {

constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";
constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainChar[] = "invalid domain character";
constexpr char kInvalidIdn[] = "invalid international domain name";
constexpr char kNoBase[] = "relative URL without a base";
constexpr char kUnsupportedScheme[] = "unsupported URL scheme";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers must first check is_hex. The OR with 0x20 folds 'A'..'F' onto 'a'..'f', so 'B' gives 11.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// ASCII only: bytes above 0x7F pass unchanged, which lets domain_to_ascii lowercase a mixed string
// byte by byte.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The standard's percent-encode sets, for ASCII bytes; every non-ASCII byte
// is encoded in all of them.
enum class Set { fragment, query, special_query, path, userinfo };

// The sets nest: path extends query, userinfo extends path, and special_query is query plus the
// apostrophe. C0 controls, DEL and bytes from 0x80 upward are encoded in every set.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c >= 0x7F) return true;
    auto fragment = [&] { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; };
    auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    auto path = [&] { return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; };
    switch (set) {
        case Set::fragment: return fragment();
        case Set::query: return query();
        case Set::special_query: return query() || c == '\'';
        case Set::path: return path();
        case Set::userinfo:
            return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= ']') || c == '|';
    }
    return false;
}

// Appends rather than replaces. Bytes in the set become %XX with uppercase hex, so a space (0x20)
// gives "%20" and byte 0xC3 gives "%C3"; other bytes are copied unchanged.
void encode_into(std::string& out, std::string_view bytes, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        // A '%' without two hex digits after it is kept literally, so "%zz" passes through, while
        // "%41" becomes "A".
        if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// This set adds all C0 controls, '%' and DEL to the host set. It is checked after IDNA conversion,
// so a '%' left over from decoding "%25" is refused.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------

// Parses one part; nullopt on failure. Values beyond 32 bits saturate.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A "0x" prefix selects hex, and a leading "0" with more characters selects octal: "0x1A"
    // gives 26, "017" gives 15, and a lone "0" stays decimal zero.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare prefix such as "0x" counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (unsigned char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * radix + d;
        // Capping at 2^40 keeps v*16 from overflowing while staying above every 32-bit value, so
        // the range checks in parse_ipv4 still fail.
        if (v > (1ull << 40)) v = 1ull << 40;
    }
    return v;
}

// Empty parts are kept, so "a..b." gives "a", "", "b", "". An empty input gives one empty part, so
// callers can always call back().
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a host is read as IPv4, ignoring one trailing dot. The answer is true when the
// last label is all digits or parses as a number: "1.2.3.4." is true, "example.com" is false.
// "foo.0x10" is also true, and parse_ipv4 then fails on "foo".
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); }))
        return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(kInvalidIpv4);
    const std::size_t n = numbers.size();
    if (numbers.back() >= (1ull << (8 * (5 - n)))) return fail(kInvalidIpv4);
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// --- IPv6 -------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
    // Pieces fill a; compress records the piece index where "::" appeared, and at() answers -1
    // past the end.
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    // A leading colon is valid only as "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail(kInvalidIpv6);
        if (at(p) == ':') {
            if (compress != -1) return fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        // A piece takes at most four hex digits. In "12345" the fifth digit is neither ':' nor
        // '.', so parsing fails below.
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        // This is an embedded IPv4 tail. It rewinds over the digits just read as hex and reads
        // them again as decimal octets, which requires at least two free pieces. Each pair of
        // octets fills one 16-bit piece, and an octet with a leading zero such as "01" fails.
        if (at(p) == '.') {
            if (length == 0) return fail(kInvalidIpv6);
            p -= length;
            if (piece > 6) return fail(kInvalidIpv6);
            int seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return fail(kInvalidIpv6);
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return fail(kInvalidIpv6);
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int n = at(p) - '0';
                    if (v4 == -1) v4 = n;
                    else if (v4 == 0) return fail(kInvalidIpv6);
                    else v4 = v4 * 10 + n;
                    if (v4 > 255) return fail(kInvalidIpv6);
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail(kInvalidIpv6);
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing ':' is refused.
            if (at(p) == -1) return fail(kInvalidIpv6);
        } else if (at(p) != -1) {
            return fail(kInvalidIpv6);
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    // The pieces written after compress move to the end of the array, leaving zeros between. For
    // "1::2", a starts as {1,2,0,…}, with piece 2 and compress 1; one swap of a[7] and a[1] gives
    // {1,0,0,0,0,0,0,2}.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kInvalidIpv6);
    }
    // Serialise, compressing the first longest run of two or more zeros.
    int best = -1, best_len = 1;
    // best_len starting at 1 means a lone zero is never compressed, and the strict > keeps the
    // first of two equal runs. For example, 1:0:0:2:0:0:3:4 gives "[1::2:0:0:3:4]".
    for (int i = 0; i < 8;) {
        if (a[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        // Only ":" is added when i > 0, because the previous piece already wrote its colon. When
        // the run starts the address it is "::", so all zeros give "[::]".
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        // Lowercase hex without leading zeros, so 0x00AB is written as "ab".
        std::snprintf(buf, sizeof buf, "%x", a[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- domains ----------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Pure ASCII with no "xn--" label skips libidn2 and is only lowercased. Anything else goes through
// idn2 with NFC input and nontransitional processing. An error code or an empty result fails, and
// the buffer libidn2 allocated is copied and then released with idn2_free.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
    if (ascii) {
        auto labels = split_dots(domain);
        if (std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
            std::string out = domain;
            std::transform(out.begin(), out.end(), out.begin(), lower);
            return out;
        }
    }
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return fail(kInvalidIdn);
    std::string result(out);
    idn2_free(out);
    if (result.empty()) return fail(kInvalidIdn);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

}  // namespace

Result<std::string> parse_host(std::string_view input) {
    // A bracketed host goes to the IPv6 parser with its brackets stripped; the serializer puts
    // them back.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // The order matters: percent-decode, convert to ASCII, check forbidden bytes, and only then
    // test for a trailing number.
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_byte(c)) return fail(kInvalidDomainChar);
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- the parser ---------------------------------------------------------------

class Parser {
public:
    enum class State {
        scheme_start, scheme, no_scheme, special_relative_or_authority, relative, relative_slash,
        special_authority_slashes, special_authority_ignore_slashes, authority, host, port, path_start,
        path, query, fragment,
    };

    // base is not owned and must outlive run; it is null when the input must be absolute.
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    // step runs once per position, plus one extra call at p_ == size that flushes buffered host,
    // path or query text. States move p_ with back(), ++p_ or p_ = -1 to rescan from the start.
    Result<Url> run(State start = State::scheme_start) {
        state_ = start;
        for (p_ = 0;; ++p_) {
            Status s = step();
            if (!s) return std::move(s).take_error();
            if (p_ >= size()) break;
        }
        return std::move(url_);
    }

    // Left public so set_path can seed the scheme before calling run.
    Url url_;

private:
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
    // Answers -1 outside the input, so comparisons with any character fail at the end.
    int c() const { return p_ >= 0 && p_ < size() ? static_cast<unsigned char>(in_[p_]) : -1; }
    int next() const { return p_ + 1 < size() ? static_cast<unsigned char>(in_[p_ + 1]) : -1; }
    bool eof() const { return p_ >= size(); }
    // Moves the pointer back by one; the loop's increment brings it forward again.
    void back() { --p_; }
    bool slashish() const { return c() == '/' || c() == '\\'; }

    // These match dot segments also in the percent-encoded forms that may appear in the path
    // buffer; double_dot lowercases first, so "%2E." matches too.
    static bool single_dot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }
    static bool double_dot(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), lower);
        return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
    }
    // On an empty path this does nothing, so ".." at the root stays at "/".
    void shorten() {
        if (!url_.path_.empty()) url_.path_.pop_back();
    }
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    // At "?" or "#": begins the query or the fragment.
    bool start_query_or_fragment() {
        if (c() == '?') {
            url_.query_ = "";
            state_ = State::query;
            return true;
        }
        if (c() == '#') {
            url_.fragment_ = "";
            state_ = State::fragment;
            return true;
        }
        return false;
    }
    // The buffer, parsed as the host; an empty one is refused.
    Status take_host() {
        if (buffer_.empty()) return fail(kEmptyHost);
        auto h = parse_host(buffer_);
        if (!h) return std::move(h).take_error();
        url_.host_ = *h;
        buffer_.clear();
        return {};
    }

    Status step() {
        switch (state_) {
            case State::scheme_start:
                if (!eof() && is_alpha(c())) {
                    buffer_ += lower(static_cast<char>(c()));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    back();
                }
                return {};
            case State::scheme:
                if (!eof() && (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.')) {
                    buffer_ += lower(static_cast<char>(c()));
                } else if (c() == ':') {
                    if (buffer_ != "http" && buffer_ != "https") return fail(kUnsupportedScheme);
                    url_.scheme_ = buffer_;
                    buffer_.clear();
                    // A scheme matching the base's may resolve relative to it, so "https:foo"
                    // against an https base reads "foo" as a relative path.
                    if (base_ && base_->scheme_ == url_.scheme_) state_ = State::special_relative_or_authority;
                    else state_ = State::special_authority_slashes;
                } else {
                    buffer_.clear();
                    state_ = State::no_scheme;
                    // Not a scheme, for example "a.b/c": parsing restarts at the first byte in
                    // no_scheme (the loop's increment turns -1 into 0), and the text is re-read as
                    // relative to the base.
                    p_ = -1;
                }
                return {};
            case State::no_scheme:
                if (!base_) return fail(kNoBase);
                state_ = State::relative;
                back();
                return {};
            case State::special_relative_or_authority:
                if (c() == '/' && next() == '/') {
                    state_ = State::special_authority_ignore_slashes;
                    ++p_;
                } else {
                    state_ = State::relative;
                    back();
                }
                return {};
            // "?q" keeps the base path and replaces the query; "#f" also keeps the base query.
            // Other text drops the query and the last path segment before the path is parsed, so
            // base /a/b with "c" gives /a/c. Empty input copies everything from the base except
            // its fragment.
            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (slashish()) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (!start_query_or_fragment() && !eof()) {
                        url_.query_.reset();
                        shorten();
                        state_ = State::path;
                        back();
                    }
                }
                return {};
            // "//host/x" switches to reading an authority, while "/x" keeps the base authority and
            // starts a new path from the root.
            case State::relative_slash:
                if (slashish()) {
                    state_ = State::special_authority_ignore_slashes;
                } else {
                    copy_authority_from_base();
                    state_ = State::path;
                    back();
                }
                return {};
            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                // Missing slashes are tolerated, as in "http:example.com", and the next state
                // swallows any number of '/' or '\'.
                if (c() == '/' && next() == '/') ++p_;
                else back();
                return {};
            case State::special_authority_ignore_slashes:
                if (!slashish()) {
                    state_ = State::authority;
                    back();
                }
                return {};
            case State::authority:
                // At each '@' the buffered text is flushed into the userinfo, with the first ':'
                // ever seen splitting username from password. A repeated '@' is kept as "%40", so
                // "a:b@c@host" gives username "a", password "b%40c" and host "host".
                if (c() == '@') {
                    if (at_seen_) buffer_ = "%40" + buffer_;
                    at_seen_ = true;
                    for (char ch : buffer_) {
                        if (ch == ':' && !password_seen_) {
                            password_seen_ = true;
                            continue;
                        }
                        encode_into(password_seen_ ? url_.password_ : url_.username_, std::string_view(&ch, 1),
                                    Set::userinfo);
                    }
                    buffer_.clear();
                } else if (eof() || slashish() || c() == '?' || c() == '#') {
                    if (at_seen_ && buffer_.empty()) return fail(kEmptyHost);
                    // Rewinds to the byte before the buffered text, so the loop's increment lands
                    // on its first byte. For "u@h/", at '/' p_ goes from 3 to 1, and the host
                    // state then reads 'h'.
                    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_ += static_cast<char>(c());
                }
                return {};
            case State::host:
                // in_brackets_ keeps the colons inside an IPv6 literal from being taken as the
                // port separator.
                if (c() == ':' && !in_brackets_) {
                    if (Status h = take_host(); !h) return h;
                    state_ = State::port;
                } else if (eof() || slashish() || c() == '?' || c() == '#') {
                    // Stepping back lets path_start see the terminator itself.
                    back();
                    if (Status h = take_host(); !h) return h;
                    state_ = State::path_start;
                } else {
                    if (c() == '[') in_brackets_ = true;
                    if (c() == ']') in_brackets_ = false;
                    buffer_ += static_cast<char>(c());
                }
                return {};
            case State::port:
                if (!eof() && is_digit(c())) {
                    buffer_ += static_cast<char>(c());
                } else if (eof() || slashish() || c() == '?' || c() == '#') {
                    // Leading zeros are stripped before the checks, so "00080" is 80. More than
                    // five significant digits or a value above 65535 fails, and the scheme's
                    // default port (80 or 443) is stored as no port. An empty port such as
                    // "host:/" leaves none.
                    if (!buffer_.empty()) {
                        std::size_t first = buffer_.find_first_not_of('0');
                        std::string digits = first == std::string::npos ? "0" : buffer_.substr(first);
                        if (digits.size() > 5 || std::stoul(digits) > 65535) return fail(kInvalidPort);
                        auto port = static_cast<std::uint16_t>(std::stoul(digits));
                        if (port == (url_.scheme_ == "https" ? 443 : 80)) url_.port_.reset();
                        else url_.port_ = port;
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    back();
                } else {
                    return fail(kInvalidPort);
                }
                return {};
            case State::path_start:
                state_ = State::path;
                // A leading slash is consumed here; any other byte is re-read in the path state.
                if (!slashish()) back();
                return {};
            case State::path:
                // ".." removes the last segment and "." is dropped. When the dot segment ends the
                // path, an empty segment is appended so the path keeps its trailing "/": "/a/b/.."
                // gives {"a",""}, which is "/a/".
                if (eof() || slashish() || c() == '?' || c() == '#') {
                    if (double_dot(buffer_)) {
                        shorten();
                        if (!slashish()) url_.path_.emplace_back();
                    } else if (single_dot(buffer_) && !slashish()) {
                        url_.path_.emplace_back();
                    } else if (!single_dot(buffer_)) {
                        url_.path_.push_back(buffer_);
                    }
                    buffer_.clear();
                    // On a slash this does nothing, and the state stays in path for the next
                    // segment.
                    start_query_or_fragment();
                } else {
                    char ch = static_cast<char>(c());
                    // Each byte is encoded as it arrives, so the dot checks above see "%2e" only
                    // when the input contained it literally.
                    encode_into(buffer_, std::string_view(&ch, 1), Set::path);
                }
                return {};
            case State::query:
                // The query is encoded in one pass when it ends, with the special-query set, so
                // "'" becomes "%27".
                if (c() == '#' || eof()) {
                    encode_into(*url_.query_, buffer_, Set::special_query);
                    buffer_.clear();
                    if (c() == '#') {
                        url_.fragment_ = "";
                        state_ = State::fragment;
                    }
                } else {
                    buffer_ += static_cast<char>(c());
                }
                return {};
            case State::fragment:
                // The extra end-of-input step adds nothing to the fragment.
                if (!eof()) {
                    char ch = static_cast<char>(c());
                    encode_into(*url_.fragment_, std::string_view(&ch, 1), Set::fragment);
                }
                return {};
        }
        return {};
    }

    std::string in_;
    const Url* base_;
    std::ptrdiff_t p_ = 0;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_seen_ = false;
    bool password_seen_ = false;
    bool in_brackets_ = false;
};

namespace {

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
    return utf8_lossy(out);
}

}  // namespace

// With a null base only absolute input succeeds, because no_scheme fails with kNoBase.
Result<Url> parse(std::string_view input, const Url* base) {
    Parser parser(preprocess(input), base);
    return parser.run();
}

std::string Url::hostname() const {
    // Strips the brackets of an IPv6 host, so "[::1]" gives "::1".
    if (host_.size() >= 2 && host_.front() == '[') return host_.substr(1, host_.size() - 2);
    return host_;
}

std::uint16_t Url::port_or_default() const {
    if (port_) return *port_;
    return scheme_ == "https" ? 443 : 80;
}

std::string Url::path() const {
    std::string out;
    for (const auto& s : path_) out += "/" + s;
    // An empty segment list serializes as "/".
    return out.empty() ? "/" : out;
}

std::string Url::origin() const {
    std::string out;
    out.append(scheme_).append("://").append(host_);
    // The port appears only when stored, since parsing drops the scheme's default port.
    if (port_) out.append(":").append(std::to_string(*port_));
    return out;
}

bool Url::same_origin(const Url& other) const {
    // Ports are compared through port_or_default, so an explicit default matches an omitted one.
    return scheme_ == other.scheme_ && host_ == other.host_ && port_or_default() == other.port_or_default();
}

namespace {
void append_tail(std::string& out, const std::optional<std::string>& query, const std::optional<std::string>& fragment) {
    if (query) out.append("?").append(*query);
    if (fragment) out.append("#").append(*fragment);
}
}  // namespace

// Built like href but without username and password.
std::string Url::redacted() const {
    std::string out = origin();
    out.append(path());
    append_tail(out, query_, fragment_);
    return out;
}

std::string Url::href() const {
    std::string out;
    out.append(scheme_).append("://");
    if (has_credentials()) {
        out += username_;
        // The password and its ':' are written only when the password is non-empty.
        if (!password_.empty()) out.append(":").append(password_);
        out += "@";
    }
    out += host_;
    if (port_) out.append(":").append(std::to_string(*port_));
    out.append(path());
    append_tail(out, query_, fragment_);
    return out;
}

// Only the path segments of the temporary parse are kept; text after '?' or '#' is parsed and then
// discarded. set_path("a/../b?x") gives {"b"}, and a failed parse leaves the path empty.
void Url::set_path(std::string_view path) {
    Parser parser(preprocess(path), nullptr);
    parser.url_.scheme_ = scheme_;
    auto r = parser.run(Parser::State::path_start);
    path_ = r ? r->path_ : std::vector<std::string>{};
}

}  // namespace kelto::url
