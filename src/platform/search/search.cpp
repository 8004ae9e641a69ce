/*
 * Scans file contents for matching lines through a buffer kept across files. search_fd reads
 * chunks, passes each run of complete lines to scan, and moves the unfinished last line to the
 * buffer front before the next read; search_bytes does one scan over memory. Both drop a leading
 * UTF-8 byte-order mark, decode a UTF-16 file as a whole through utf16_to_utf8, and end the text
 * at its first NUL byte. scan asks the Matcher for the next match, widens it to its line, counts
 * line feeds only up to each reported line, and hands the line to the Sink, whose false stops the
 * file. scan's line_no argument carries line numbers from one chunk to the next.
 */
#include "platform/search/search.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace kelto::search {
namespace {

// The first buffer size is derived from the size hint and clamped between these bounds. Later
// reads double the buffer as needed.
constexpr std::size_t kMinBuffer = 64 * 1024;
constexpr std::size_t kMaxFirstBuffer = 256 * 1024;  // larger files are read in pieces

// XOR with eight copies of '\n' turns each line-feed byte into zero, and popcount then counts the
// flagged bytes. memcpy gives an unaligned 8-byte load, and the last fewer-than-8 bytes are
// counted one at a time.
std::uint64_t count_newlines(const char* p, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        const std::uint64_t x = w ^ (kOnes * '\n');
        // High bit set exactly in the bytes of x that are zero.
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += static_cast<std::uint64_t>(__builtin_popcountll(zero));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// Reports the matching lines of `text`, whose first line has number
// `line_no`; afterwards `line_no` is the number of the line after it when
// `count_rest` is set. A line feed ends each line; a last line without
// one counts as a line.
bool scan(std::string_view text, Matcher& matcher, Sink& sink, std::uint64_t& line_no, bool count_rest) {
    // `counted` is the offset up to which line feeds have already been added to `line`, so each
    // byte is counted once across many matches.
    std::size_t pos = 0, counted = 0;
    std::uint64_t line = line_no;
    while (pos < text.size()) {
        std::size_t at = matcher.find(text, pos);
        if (at == std::string_view::npos) break;
        // A match offset at or past the end can only be an empty match at the end of the text.
        if (at >= text.size()) {
            // An empty match after the last line feed is not a line.
            if (text.back() == '\n') break;
            at = text.size();
        }
        std::size_t begin = pos;
        // Walks back from the match to just after the previous line feed. pos is already a line
        // start, so the search never needs to go before it.
        if (at > pos) {
            const void* nl = ::memrchr(text.data() + pos, '\n', at - pos);
            if (nl) begin = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        }
        const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        line += count_newlines(text.data() + counted, begin - counted);
        counted = begin;
        if (!sink.line(line, text.substr(begin, end - begin))) return false;
        // Resumes after the line's feed, so a line holding several matches is reported once. When
        // end is the text size, pos passes the end and the loop stops.
        pos = end + 1;
    }
    // Only chunked reads ask for this, so that the next chunk's first line gets the right number.
    if (count_rest) line_no = line + count_newlines(text.data() + counted, text.size() - counted);
    return true;
}

bool is_utf16_bom(std::string_view b) {
    return b.size() >= 2 && ((b[0] == '\xFF' && b[1] == '\xFE') || (b[0] == '\xFE' && b[1] == '\xFF'));
}

std::string_view before_nul(std::string_view b) {
    const void* z = std::memchr(b.data(), 0, b.size());
    return z ? b.substr(0, static_cast<std::size_t>(static_cast<const char*>(z) - b.data())) : b;
}

}  // namespace

std::string utf16_to_utf8(std::string_view b, bool big_endian) {
    std::string out;
    out.reserve(b.size() + b.size() / 2);
    // Each unit is assembled from two bytes in the chosen order.
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        char32_t u = unit(i);
        // "i + 3 < size" makes sure a whole second unit exists. For example, D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
            const char32_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        append_utf8(out, u);
    }
    // An odd byte count leaves one byte that cannot form a unit, and it becomes U+FFFD.
    if (i < b.size()) append_utf8(out, 0xFFFD);  // a lone last byte
    return out;
}

Outcome Searcher::search_bytes(std::string_view bytes, Matcher& matcher, Sink& sink) {
    if (is_utf16_bom(bytes)) {
        // A first byte of FE means FE FF, which is big-endian. decoded_ owns the text that the
        // following string_view points into.
        decoded_ = utf16_to_utf8(bytes.substr(2), bytes[0] == '\xFE');
        bytes = decoded_;
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    std::uint64_t line = 1;
    return scan(before_nul(bytes), matcher, sink, line, false) ? Outcome::done : Outcome::stopped;
}

Outcome Searcher::search_fd(int fd, std::uint64_t size_hint, Matcher& matcher, Sink& sink) {
    // Examples: a hint of 100 bytes gives 64 KiB, a hint of 100000 gives 100001 bytes, and a hint
    // of 1 MiB gives 256 KiB, with the rest read in pieces.
    const std::size_t first = size_hint == 0 ? kMinBuffer
                                             : std::clamp<std::size_t>(static_cast<std::size_t>(size_hint) + 1,
                                                                       kMinBuffer, kMaxFirstBuffer);
    if (buf_.size() < first) buf_.resize(first);
    std::size_t len = 0;      // bytes held
    std::size_t start = 0;    // where unsearched text begins
    std::size_t checked = 0;  // bytes looked at for a NUL
    std::uint64_t total = 0;
    std::uint64_t line = 1;
    bool sniffed = false;
    bool eof = false;
    for (;;) {
        // The buffer doubles when it is full, so a line longer than the buffer stays whole.
        if (len == buf_.size()) buf_.resize(buf_.size() * 2);
        const ssize_t n = ::read(fd, buf_.data() + len, buf_.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Outcome::failed;
        }
        len += static_cast<std::size_t>(n);
        total += static_cast<std::uint64_t>(n);
        // A file read up to the size it had is taken as whole.
        eof = n == 0 || (size_hint > 0 && total == size_hint);
        if (!sniffed) {
            // Waits until at least three bytes are held, enough for either byte-order mark, unless
            // the file ends first.
            if (len < 3 && !eof) continue;
            sniffed = true;
            const std::string_view head(buf_.data(), len);
            if (is_utf16_bom(head)) {
                // Decoded as a whole: read the rest first.
                while (!eof) {
                    if (len == buf_.size()) buf_.resize(buf_.size() * 2);
                    const ssize_t m = ::read(fd, buf_.data() + len, buf_.size() - len);
                    if (m < 0 && errno == EINTR) continue;
                    if (m < 0) return Outcome::failed;
                    len += static_cast<std::size_t>(m);
                    eof = m == 0;
                }
                return search_bytes(std::string_view(buf_.data(), len), matcher, sink);
            }
            // Moving `start` and `checked` past the mark keeps it out of both the search and the
            // NUL check.
            if (head.starts_with("\xEF\xBB\xBF")) start = checked = 3;
        }
        // Only bytes not yet checked are scanned. A NUL cuts `len` to just before it and ends the
        // file as if it were the end.
        if (const void* z = std::memchr(buf_.data() + checked, 0, len - checked)) {
            len = static_cast<std::size_t>(static_cast<const char*>(z) - buf_.data());
            eof = true;
        }
        checked = len;
        if (eof) {
            return scan(std::string_view(buf_.data() + start, len - start), matcher, sink, line, false)
                       ? Outcome::done
                       : Outcome::stopped;
        }
        // Before the end of the file, only complete lines are scanned, with count_rest set so that
        // the line numbers carry on into the next chunk.
        const void* last_nl = ::memrchr(buf_.data() + start, '\n', len - start);
        if (last_nl) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last_nl) - buf_.data()) + 1;
            if (!scan(std::string_view(buf_.data() + start, end - start), matcher, sink, line, true)) {
                return Outcome::stopped;
            }
            start = end;
        }
        // Keep the unfinished line at the front.
        if (start > 0) {
            // The unfinished line moves to the front so the next read appends to it. `checked`
            // stays equal to `len` because those bytes were already checked for a NUL.
            std::memmove(buf_.data(), buf_.data() + start, len - start);
            len -= start;
            checked = len;
            start = 0;
        }
    }
}

}  // namespace kelto::search
