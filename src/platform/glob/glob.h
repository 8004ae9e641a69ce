// Globs in two dialects.
//
// Command globs: "*" and "?" also match "/", "**" spans folders, "{a,b}"
// alternates, "[...]" classes, a backslash escapes the next character;
// matched against a whole path, case-sensitively.
//
// Ignore-file lines (gitignore): "*" and "?" stop at "/", braces are
// literal; see ignore.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace kelto::glob {

class Glob {
public:
    static Result<Glob> compile(std::string_view pattern);
    const std::string& pattern() const { return pattern_; }

private:
    friend class GlobSet;
    enum class Kind { exact, suffix, prefix, regex };
    std::string pattern_;
    Kind kind_ = Kind::regex;
    std::string literal_;  // exact, suffix and prefix
    std::string regex_;    // the RE2 form of the whole glob
};

// Matches when any of its globs matches. Copies are independent (each
// has its own compiled program), so one copy per thread shares nothing.
class GlobSet {
public:
    static Result<GlobSet> build(const std::vector<Glob>& globs);
    GlobSet(const GlobSet& other);
    GlobSet& operator=(const GlobSet& other);
    GlobSet(GlobSet&&) noexcept;
    GlobSet& operator=(GlobSet&&) noexcept;
    ~GlobSet();

    bool matches(std::string_view path) const;

private:
    GlobSet() = default;
    std::vector<std::string> exact_, suffix_, prefix_;
    std::string regex_;  // the alternation of the globs that need one
    std::unique_ptr<re2::RE2> re_;
};

// The label of a failed glob-set build, before ": " and the reason.
inline constexpr std::string_view kBuildLabel = "error building glob set";

}  // namespace kelto::glob
