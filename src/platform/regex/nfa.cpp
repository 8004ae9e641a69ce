/*
 * Compiles a parsed pattern tree into a Thompson program over code points and tests whether a line
 * holds a match. compile first estimates the program's size with program_bytes and refuses trees
 * past kProgramLimit. It then rewrites alternations of plain strings into prefix tries with factor
 * and emits instructions backwards from a final match instruction. matches walks the line one code
 * point at a time, carrying the live instructions in now_ and next_ and filling each with closure,
 * which follows splits and checks assertions against the characters on either side. Those lists
 * and stack_ are scratch kept in the object between calls, so one object serves one search at a
 * time.
 */
#include "platform/regex/nfa.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kelto::regex {
namespace {

// 0x110000 is one past the last Unicode code point; matches tests for it before any class lookup,
// and neither word test counts it as a word character.
constexpr char32_t kNone = 0x110000;  // no character: a line's edge or a byte that is not UTF-8

// Unsigned addition wraps, so a sum smaller than an operand means overflow; clamping to UINT64_MAX
// keeps an oversized estimate above kProgramLimit instead of letting it wrap to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
// b > UINT64_MAX / a is exactly the case where a * b overflows; a zero factor gives zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// UTF-8 sequences of one length covering [a, b]: how many, and how many
// byte ranges they hold (a byte automaton takes a step per byte range).
void utf8_pieces(std::uint32_t a, std::uint32_t b, int n, std::uint64_t& sequences, std::uint64_t& bytes) {
    // m covers the low 6*i bits, the bits held by the last i continuation bytes. Where a and b
    // differ above them, the range is split at a block edge until each piece's low bits are either
    // fixed or span all of 0..m, so each byte position is one byte range. For two-byte sequences,
    // [0x80, 0x100] splits into [0x80, 0xFF] and [0x100, 0x100]: two sequences of two ranges each.
    for (int i = 1; i < n; ++i) {
        const std::uint32_t m = (1u << (6 * i)) - 1;
        if ((a & ~m) != (b & ~m)) {
            if ((a & m) != 0) {
                utf8_pieces(a, a | m, n, sequences, bytes);
                utf8_pieces((a | m) + 1, b, n, sequences, bytes);
                return;
            }
            if ((b & m) != m) {
                utf8_pieces(a, (b & ~m) - 1, n, sequences, bytes);
                utf8_pieces(b & ~m, b, n, sequences, bytes);
                return;
            }
        }
    }
    // No split was needed, so [a, b] is one sequence of n byte ranges.
    sequences += 1;
    bytes += static_cast<std::uint64_t>(n);
}

// What a class costs compiled to a byte automaton, the measure that
// code-search tools hold against their size limit: 32 bytes a step.
std::uint64_t set_bytes(const CharSet& set) {
    const auto& r = set.ranges();
    // A single character costs one step however many bytes encode it.
    if (r.size() == 1 && r[0].first == r[0].second) return 32;
    std::uint64_t sequences = 0, bytes = 0;
    // The largest code point of each UTF-8 length, from one byte to four.
    constexpr std::uint32_t kLast[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    for (const auto& [lo, hi] : r) {
        std::uint32_t first = 0;
        for (int len = 1; len <= 4; ++len) {
            // Each range is clipped to the span of each encoded length. For [0x41, 0x7FF] that
            // gives [0x41, 0x7F] as one one-byte sequence and [0x80, 0x7FF] as one two-byte
            // sequence. So bytes is 3, sequences is 2, and the cost is 32*3 + 32*2*46/100 = 96 +
            // 29 = 125.
            const std::uint32_t a = std::max<std::uint32_t>(lo, first), b = std::min<std::uint32_t>(hi, kLast[len - 1]);
            if (a <= b) utf8_pieces(a, b, len, sequences, bytes);
            first = kLast[len - 1] + 1;
        }
    }
    // Shared suffixes save about half a step per sequence.
    return 32 * bytes + 32 * sequences * 46 / 100;
}

// The estimated size of what emit makes for n, in the same 32-byte steps: an alternation pays one
// split for each branch after the first, and every sum and product saturates.
std::uint64_t node_bytes(const Node& n) {
    switch (n.kind) {
        case Node::Kind::empty: return 0;
        case Node::Kind::set: return set_bytes(n.set);
        case Node::Kind::assertion: return 32;
        case Node::Kind::concat:
        case Node::Kind::alternate: {
            std::uint64_t sum = n.kind == Node::Kind::alternate ? 32 * (n.kids.size() - 1) : 0;
            for (const Node& k : n.kids) sum = saturating_add(sum, node_bytes(k));
            return sum;
        }
        case Node::Kind::repeat: {
            const std::uint64_t one = node_bytes(n.kids[0]);
            // An unbounded repeat is charged min + 1 copies of the body, each with a split.
            if (n.max == Node::kUnbounded) return saturating_mul(saturating_add(one, 32), std::uint64_t{n.min} + 1);
            // A bounded repeat is min plain copies plus max - min optional copies with a split
            // each, as emit lays them out; a{2,5} costs 32*2 + 64*3 = 256.
            return saturating_add(saturating_mul(one, n.min), saturating_mul(saturating_add(one, 32), n.max - n.min));
        }
    }
    return 0;
}

// One code point of text at i (kNone for a byte that does not start valid
// UTF-8), and its length.
char32_t decode(std::string_view t, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(t[i]);
    // An invalid byte still advances one byte, so decoding resynchronises at the next byte.
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t n;
    char32_t cp, min;
    // Lead bytes C0, C1 and F5 to FF never start valid UTF-8 and fall through to kNone.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07, min = 0x10000;
    else return kNone;
    // A sequence cut off by the end of the text is invalid.
    if (i + n > t.size()) return kNone;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(t[i + k]);
        // Each continuation byte must have the form 10xxxxxx.
        if ((b & 0xC0) != 0x80) return kNone;
        cp = cp << 6 | (b & 0x3F);
    }
    // Overlong forms, values past kMaxCodePoint and surrogates are refused. For example, E0 80 80
    // decodes to 0, which is below 0x800, so it yields kNone with len left at 1.
    if (cp < min || cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return kNone;
    len = n;
    return cp;
}

bool ascii_word(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool unicode_word_char(char32_t c) {
    // ASCII is tested directly without the table, and kNone is never a word character.
    if (c < 0x80) return ascii_word(c);
    return c != kNone && unicode_word().contains(c);
}

// The characters of a node that matches exactly one string, or false.
bool literal_string(const Node& n, std::u32string& out) {
    // An empty node adds nothing and still matches exactly one string, the empty one.
    if (n.kind == Node::Kind::empty) return true;
    if (n.kind == Node::Kind::set) {
        const auto& r = n.set.ranges();
        // Only a class of one code point counts as a literal; a class with several characters does
        // not.
        if (r.size() != 1 || r[0].first != r[0].second) return false;
        out += r[0].first;
        return true;
    }
    if (n.kind != Node::Kind::concat) return false;
    for (const Node& k : n.kids) {
        if (!literal_string(k, out)) return false;
    }
    return true;
}

Node char_node(char32_t c) {
    Node n;
    n.kind = Node::Kind::set;
    n.set = CharSet::of(c, c);
    return n;
}

// words[lo, hi) share their first `depth` characters: the rest as a trie.
Node trie(const std::vector<std::u32string>& words, std::size_t lo, std::size_t hi, std::size_t depth) {
    // Requires words sorted and unique, with every word in [lo, hi) at least depth long. For
    // example, {"ab", "ac", "b"} becomes a(b|c)|b.
    Node alt;
    alt.kind = Node::Kind::alternate;
    // Sorting puts a word that ends here before every longer word sharing its prefix, and
    // uniqueness leaves at most one such word.
    if (words[lo].size() == depth) {
        alt.kids.emplace_back();  // one word ends here
        ++lo;
    }
    // Each pass takes the run of words with the same next character, which sorting makes
    // contiguous, and recurses on what follows it.
    while (lo < hi) {
        std::size_t end = lo;
        while (end < hi && words[end][depth] == words[lo][depth]) ++end;
        Node branch;
        branch.kind = Node::Kind::concat;
        branch.kids.push_back(char_node(words[lo][depth]));
        Node rest = trie(words, lo, end, depth + 1);
        // An empty remainder, from one word ending right after this character, adds nothing to the
        // branch.
        if (rest.kind != Node::Kind::empty) branch.kids.push_back(std::move(rest));
        alt.kids.push_back(std::move(branch));
        lo = end;
    }
    // A single branch needs no alternation around it, so a lone path stays a plain chain.
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
}

// Alternations of plain strings share their prefixes, so that the
// simulation follows one path per prefix rather than one per string.
Node factor(const Node& n) {
    // Branch order and duplicates do not change which lines match, so the words may be sorted and
    // deduplicated.
    if (n.kind == Node::Kind::alternate) {
        std::vector<std::u32string> words;
        for (const Node& k : n.kids) {
            std::u32string w;
            // The trie is as deep as its longest string.
            if (!literal_string(k, w) || w.size() > 1000) {
                // One branch that is not a plain string, or is too long, leaves this whole
                // alternation as written.
                words.clear();
                break;
            }
            words.push_back(std::move(w));
        }
        if (!words.empty()) {
            std::sort(words.begin(), words.end());
            words.erase(std::unique(words.begin(), words.end()), words.end());
            return trie(words, 0, words.size(), 0);
        }
    }
    // Every other node is copied with its children factored, so alternations nested in groups or
    // repeats are reached too.
    Node out;
    out.kind = n.kind;
    out.set = n.set;
    out.min = n.min;
    out.max = n.max;
    out.assertion = n.assertion;
    out.kids.reserve(n.kids.size());
    for (const Node& k : n.kids) out.kids.push_back(factor(k));
    return out;
}

}  // namespace

// The extra step is the final match instruction.
std::uint64_t program_bytes(const Node& root) { return saturating_add(node_bytes(root), 32); }

bool Nfa::Class::contains(char32_t cp) const {
    // ASCII is a 128-bit bitmap held in two words: cp >> 6 picks the word and cp & 63 the bit, so
    // 'A' (65) is bit 1 of the second word.
    if (cp < 128) return (ascii[cp >> 6] >> (cp & 63)) & 1;
    // The last range starting at or below cp holds it if that range's end is not below cp; this
    // needs the ranges ascending and disjoint.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t c, const CharSet::Range& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->second;
}

std::uint32_t Nfa::add(Inst i) {
    insts_.push_back(i);
    return static_cast<std::uint32_t>(insts_.size() - 1);
}

// Builds backwards: the entry of `n` that continues at `next`.
std::uint32_t Nfa::emit(const Node& n, std::uint32_t next) {
    // Each instruction names its successor by index, so the successor must exist first. For that
    // reason concatenations emit their children last to first, and the returned index is the
    // entry.
    switch (n.kind) {
        case Node::Kind::empty: return next;
        case Node::Kind::assertion: return add({Op::assertion, n.assertion, next, 0});
        case Node::Kind::set: {
            const auto& r = n.set.ranges();
            const bool single = r.size() == 1 && r[0].first == r[0].second;
            // One-character classes are shared through single_, so a trie of many literals stores
            // each distinct character once.
            if (single) {
                if (auto it = single_.find(r[0].first); it != single_.end()) return add({Op::set, {}, it->second, next});
            }
            Class c;
            for (const auto& [lo, hi] : n.set.ranges()) {
                // The ASCII part goes into the bitmap bit by bit, and anything at or above 128
                // stays a range clipped to start at 128. So [0x61, 0x3B1] sets 'a' through 0x7F
                // and keeps [0x80, 0x3B1].
                for (char32_t cp = lo; cp <= hi && cp < 128; ++cp) c.ascii[cp >> 6] |= std::uint64_t{1} << (cp & 63);
                if (hi >= 128) c.ranges.emplace_back(std::max<char32_t>(lo, 128), hi);
            }
            classes_.push_back(std::move(c));
            if (single) single_.emplace(r[0].first, static_cast<std::uint32_t>(classes_.size() - 1));
            return add({Op::set, {}, static_cast<std::uint32_t>(classes_.size() - 1), next});
        }
        case Node::Kind::concat: {
            for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) next = emit(*it, next);
            return next;
        }
        case Node::Kind::alternate: {
            // a|b|c becomes split(a, split(b, c)): the last branch is built first, then each
            // earlier one is wrapped in a split ahead of the alternation built so far.
            std::uint32_t entry = emit(n.kids.back(), next);
            for (std::size_t k = n.kids.size() - 1; k-- > 0;) {
                const std::uint32_t branch = emit(n.kids[k], next);
                entry = add({Op::split, {}, branch, entry});
            }
            return entry;
        }
        case Node::Kind::repeat: {
            const Node& body = n.kids[0];
            std::uint32_t tail = next;
            if (n.max == Node::kUnbounded) {
                // A loop: split back into the body or on.
                const std::uint32_t loop = add({Op::split, {}, 0, next});
                insts_[loop].x = emit(body, loop);
                tail = loop;
            } else {
                // Optional copies are built from the end, and each split either enters one more
                // copy or goes straight to next. So x{1,3} is one x followed by two optional
                // copies, each of whose splits can skip to next.
                for (std::uint32_t k = n.min; k < n.max; ++k) {
                    const std::uint32_t once = emit(body, tail);
                    tail = add({Op::split, {}, once, next});
                }
            }
            // The min required copies go in front of the optional ones or the loop.
            for (std::uint32_t k = 0; k < n.min; ++k) tail = emit(body, tail);
            return tail;
        }
    }
    return next;
}

Result<Nfa> Nfa::compile(const Node& root) {
    // The check runs before anything is emitted, so an oversized repeat count fails without
    // building the program.
    if (program_bytes(root) > kProgramLimit) {
        return fail(fmt::format("Compiled regex exceeds size limit of {} bytes.", kProgramLimit));
    }
    Nfa nfa;
    // The match instruction is index 0, and every path ends there.
    const std::uint32_t match = nfa.add({Op::match, {}, 0, 0});
    nfa.start_ = nfa.emit(factor(root), match);
    nfa.single_.clear();
    // The thread lists are indexed by instruction, so both need one slot per instruction.
    for (Threads* t : {&nfa.now_, &nfa.next_}) {
        t->dense.assign(nfa.insts_.size(), 0);
        t->sparse.assign(nfa.insts_.size(), 0);
    }
    return nfa;
}

// Adds pc and what it reaches without reading; true once a match is reached.
bool Nfa::closure(Threads& list, std::uint32_t pc, char32_t prev, char32_t cur, bool at_begin, bool at_end) const {
    // stack_ replaces recursion, so long chains of splits do not deepen the call stack.
    stack_.clear();
    stack_.push_back(pc);
    while (!stack_.empty()) {
        const std::uint32_t at = stack_.back();
        stack_.pop_back();
        // Each instruction enters a list at most once per position, which bounds a step by the
        // program size and keeps the scan linear in the line.
        if (list.has(at)) continue;
        list.insert(at);
        const Inst& in = insts_[at];
        switch (in.op) {
            // matches only asks whether some match exists, so the walk stops at the first one and
            // the partial list is not used again.
            case Op::match: return true;
            // A set instruction waits in the list until matches tests it against the next
            // character.
            case Op::set: break;
            case Op::jump: stack_.push_back(in.x); break;
            case Op::split:
                // y is pushed first so that x is explored first.
                stack_.push_back(in.y);
                stack_.push_back(in.x);
                break;
            case Op::assertion: {
                bool holds = false;
                switch (in.assertion) {
                    // at_begin and at_end mark the edges of the line being scanned, so ^ and $
                    // hold only there.
                    case Assertion::line_start: holds = at_begin; break;
                    case Assertion::line_end: holds = at_end; break;
                    // The line's edges and invalid bytes arrive as kNone, which is not a word
                    // character, so \b holds before a word character that starts the line.
                    case Assertion::word_boundary: holds = unicode_word_char(prev) != unicode_word_char(cur); break;
                    case Assertion::not_word_boundary: holds = unicode_word_char(prev) == unicode_word_char(cur); break;
                    case Assertion::ascii_word_boundary: holds = ascii_word(prev) != ascii_word(cur); break;
                    case Assertion::ascii_not_word_boundary: holds = ascii_word(prev) == ascii_word(cur); break;
                }
                if (holds) stack_.push_back(in.x);
                break;
            }
        }
    }
    return false;
}

bool Nfa::matches(std::string_view text, std::size_t begin, std::size_t end) const {
    Threads* now = &now_;
    Threads* next = &next_;
    now->size = 0;
    // Cutting the view at end keeps decode inside the line, so a sequence crossing end decodes as
    // kNone.
    const std::string_view line = text.substr(0, end);
    char32_t prev = kNone;
    std::size_t len = 0;
    // An empty line has no character and both edges hold at once, so ^$ matches it.
    char32_t cur = begin < end ? decode(line, begin, len) : kNone;
    for (std::size_t i = begin;;) {
        // A match may start anywhere.
        if (closure(*now, start_, prev, cur, i == begin, i == end)) return true;
        // The last position has been checked, and nothing remains to read.
        if (i >= end) return false;
        const std::size_t after = i + len;
        std::size_t next_len = 0;
        // The character after the one being read is needed for assertions at the next position.
        const char32_t following = after < end ? decode(line, after, next_len) : kNone;
        // Setting size to 0 empties a sparse list without clearing its arrays.
        next->size = 0;
        for (std::size_t k = 0; k < now->size; ++k) {
            const Inst& in = insts_[now->dense[k]];
            // A byte that is not UTF-8 matches no class, so every thread reading it dies.
            if (in.op != Op::set || cur == kNone || !classes_[in.x].contains(cur)) continue;
            // Positions after the first are never the line start; at_end holds once the step
            // reaches end.
            if (closure(*next, in.y, cur, following, false, after == end)) return true;
        }
        std::swap(now, next);
        prev = cur;
        cur = following;
        len = next_len;
        i = after;
    }
}

}  // namespace kelto::regex
