/*
 * Scans a git configuration text in one pass through a Reader that hands out one byte at a time.
 * git_config_value handles line starts, comments and key names, and calls read_section after "["
 * and read_value after "=". Each key is prefixed with the current section and compared in full
 * with `name`, and each match overwrites the previous one, so the last assignment wins. Any
 * malformed header, key or value makes the whole result nullopt, even after a match.
 */
#include "platform/walk/git_config.h"

#include <cctype>

namespace kelto::walk {
namespace {

// The text one character at a time, CR LF read as LF, and a LF at the
// end whether or not the text has one.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
    }

    // Becomes true only once next() has handed out the LF it adds past the last character, so
    // callers see that LF first and treat it like any line end.
    bool at_end() const { return end_; }

    int next() {
        if (at_ >= text_.size()) {
            end_ = true;
            return '\n';
        }
        const char c = text_[at_++];
        if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
            ++at_;
            return '\n';
        }
        // Bytes come back as values 0 to 255, never negative, so std::isalnum and std::tolower may
        // take them; a CR not followed by LF is returned as itself.
        return static_cast<unsigned char>(c);
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool end_ = false;
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_key_char(int c) { return std::isalnum(c) || c == '-'; }
char lower(int c) { return static_cast<char>(std::tolower(c)); }

// After "[": the section's name, then "]" or a quoted subsection.
bool read_section(Reader& in, std::string& name) {
    // Section characters are lowered; a space switches to a quoted subsection kept in its case, so
    // [Remote "Origin"] gives "remote.Origin". A line end anywhere, or an empty name before "]",
    // fails the header.
    for (;;) {
        int c = in.next();
        if (in.at_end()) return false;
        if (c == ']') return !name.empty();
        if (is_space(c)) {
            while (is_space(c)) {
                if (c == '\n') return false;
                c = in.next();
            }
            if (c != '"') return false;
            name += '.';
            for (;;) {
                c = in.next();
                if (c == '\n') return false;
                if (c == '"') break;
                if (c == '\\') {
                    c = in.next();
                    if (c == '\n') return false;
                }
                name += static_cast<char>(c);
            }
            return in.next() == ']';
        }
        if (!is_key_char(c) && c != '.') return false;
        name += lower(c);
    }
}

// After "=": the value up to the end of its line.
bool read_value(Reader& in, std::string& value) {
    // Unquoted spaces are stored only once the value has begun, and they are cut again when only a
    // comment or the line end follows: "a  b ; c" gives "a  b". trim_at is 0 both for no run and
    // for a run at the start, which works because leading spaces are never stored.
    value.clear();
    bool quoted = false, comment = false;
    std::size_t trim_at = 0;  // where trailing unquoted spaces start, 0: none
    for (;;) {
        int c = in.next();
        if (c == '\n') {
            if (quoted) return false;
            if (trim_at) value.resize(trim_at);
            return true;
        }
        if (comment) continue;
        if (is_space(c) && !quoted) {
            if (!trim_at) trim_at = value.size();
            if (!value.empty()) value += static_cast<char>(c);
            continue;
        }
        if (!quoted && (c == ';' || c == '#')) {
            comment = true;
            continue;
        }
        // Any other character, a quote or an escape included, ends a space run, so spaces before
        // it stay in the value.
        trim_at = 0;
        if (c == '\\') {
            c = in.next();
            switch (c) {
                case '\n': continue;  // the value goes on on the next line
                case 't': c = '\t'; break;
                case 'b': c = '\b'; break;
                case 'n': c = '\n'; break;
                case '\\':
                case '"': break;
                // An unknown escape makes the value, and so the whole text, invalid.
                default: return false;
            }
            value += static_cast<char>(c);
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        value += static_cast<char>(c);
    }
}

}  // namespace

std::optional<std::string> git_config_value(std::string_view text, std::string_view name) {
    Reader in(text);
    std::optional<std::string> found;
    std::string section, key, value;
    bool comment = false;
    for (;;) {
        int c = in.next();
        if (c == '\n') {
            if (in.at_end()) return found;
            comment = false;
            continue;
        }
        if (comment || is_space(c)) continue;
        if (c == '#' || c == ';') {
            comment = true;
            continue;
        }
        if (c == '[') {
            section.clear();
            if (!read_section(in, section)) return std::nullopt;
            continue;
        }
        // A key must start with a letter; any other character here rejects the whole text.
        if (!std::isalpha(c)) return std::nullopt;
        key.assign(section);
        if (!key.empty()) key += '.';
        key += lower(c);
        for (;;) {
            c = in.next();
            if (in.at_end() || !is_key_char(c)) break;
            key += lower(c);
        }
        while (c == ' ' || c == '\t') c = in.next();
        if (c == '\n') {
            // A key without "=" is a boolean, never a text: nothing to take.
            if (in.at_end()) return found;
            continue;
        }
        // After the key and any blanks, only "=" may come: "key x" rejects the whole text.
        if (c != '=' || !read_value(in, value)) return std::nullopt;
        if (key == name) found = value;
        if (in.at_end()) return found;
    }
}

}  // namespace kelto::walk
