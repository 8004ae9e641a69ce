#include "platform/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <cstring>
#include <stdexcept>

namespace kelto::regex {
namespace {

constexpr int64_t kProgramLimit = 104857600;
constexpr std::uint32_t kPcreMatchLimit = 10'000'000;
constexpr std::uint32_t kPcreDepthLimit = 100'000;

std::size_t line_start(std::string_view text, std::size_t at, std::size_t floor) {
    if (at <= floor) return floor;
    const void* nl = ::memrchr(text.data() + floor, '\n', at - floor);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

std::size_t line_end(std::string_view text, std::size_t at) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

std::size_t find_literal(std::string_view text, std::size_t from, std::string_view lit) {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, lit.data(), lit.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

struct Regex::Engine {
    std::unique_ptr<re2::RE2> re2;
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* mctx = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    bool jit = false;

    ~Engine() {
        if (data) pcre2_match_data_free(data);
        if (mctx) pcre2_match_context_free(mctx);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        if (code) pcre2_code_free(code);
    }

    // The start of the first match in text[from, end), npos if none; a
    // PCRE2 limit hit counts as no match.
    std::size_t search(std::string_view text, std::size_t from, std::size_t end, bool& limited) const {
        limited = false;
        if (re2) {
            re2::StringPiece whole(text.data(), end), m;
            if (!re2->Match(whole, from, end, re2::RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
            return static_cast<std::size_t>(m.data() - text.data());
        }
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        const int rc = jit ? pcre2_jit_match(code, subject, end, from, 0, data, mctx)
                           : pcre2_match(code, subject, end, from, 0, data, mctx);
        if (rc < 0) {
            limited = rc != PCRE2_ERROR_NOMATCH;
            return std::string_view::npos;
        }
        return pcre2_get_ovector_pointer(data)[0];
    }
};

Regex::Regex(Plan plan) : plan_(std::move(plan)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex::~Regex() = default;

Regex::Regex(const Regex& other) : plan_(other.plan_) {
    if (auto s = build(); !s) throw std::runtime_error(s.error());
}

Result<Regex> Regex::compile(std::string_view pattern, bool case_insensitive) {
    auto plan = translate(pattern, case_insensitive);
    if (!plan) return std::move(plan).take_error();
    Regex r(std::move(*plan));
    if (auto s = r.build(); !s) return std::move(s).take_error();
    return r;
}

Status Regex::build() {
    engine_ = std::make_unique<Engine>();
    if (plan_.pure_literal) return {};
    if (!plan_.pcre) {
        re2::RE2::Options o;
        o.set_log_errors(false);
        o.set_never_nl(true);
        o.set_case_sensitive(!plan_.case_insensitive);
        // The program gets two thirds of this, the lazy automata the rest.
        o.set_max_mem(kProgramLimit * 3 / 2);
        engine_->re2 = std::make_unique<re2::RE2>(plan_.source, o);
        if (!engine_->re2->ok()) return fail(engine_->re2->error());
        return {};
    }
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE | PCRE2_MATCH_INVALID_UTF;
    if (plan_.case_insensitive) options |= PCRE2_CASELESS;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_set_parens_nest_limit(cctx, 1000);
    int err = 0;
    PCRE2_SIZE at = 0;
    engine_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(plan_.source.data()), plan_.source.size(),
                                  options, &err, &at, cctx);
    pcre2_compile_context_free(cctx);
    if (!engine_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return fail(reinterpret_cast<const char*>(buf));
    }
    engine_->jit = pcre2_jit_compile(engine_->code, PCRE2_JIT_COMPLETE) == 0;
    engine_->data = pcre2_match_data_create_from_pattern(engine_->code, nullptr);
    engine_->mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(engine_->mctx, kPcreMatchLimit);
    pcre2_set_depth_limit(engine_->mctx, kPcreDepthLimit);
    if (engine_->jit) {
        engine_->jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (engine_->jit_stack) pcre2_jit_stack_assign(engine_->mctx, nullptr, engine_->jit_stack);
    }
    return {};
}

std::size_t Regex::engine_find(std::string_view text, std::size_t from) const {
    bool limited = false;
    const std::size_t at = engine_->search(text, from, text.size(), limited);
    if (!limited) return at;
    // A pattern that hit a limit somewhere: line by line, so that only the
    // lines that hit it go unmatched.
    while (from <= text.size()) {
        const std::size_t end = line_end(text, from);
        const std::size_t hit = engine_->search(text, from, end, limited);
        if (hit != std::string_view::npos) return hit;
        from = end + 1;
    }
    return std::string_view::npos;
}

std::size_t Regex::find(std::string_view text, std::size_t from) const {
    const std::string& lit = plan_.literal;
    if (plan_.pure_literal) return find_literal(text, from, lit);
    if (lit.empty()) return engine_find(text, from);
    for (;;) {
        const std::size_t hit = find_literal(text, from, lit);
        if (hit == std::string_view::npos) return hit;
        const std::size_t begin = line_start(text, hit, from);
        const std::size_t end = line_end(text, hit);
        bool limited = false;
        const std::size_t at = engine_->search(text, begin, end, limited);
        if (at != std::string_view::npos) return at;
        from = end + 1;
        if (from > text.size()) return std::string_view::npos;
    }
}

}  // namespace kelto::regex
