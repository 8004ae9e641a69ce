// The literal set alone, for bench/search.py: builds a set from a word
// list (one word a line) with each matcher and finds every line of a file
// that holds one of the words, as a searcher would: from each line start,
// the next occurrence, then on from the next line. Prints one JSON object
// a matcher: its name, build and scan times in seconds and the line numbers.
// Usage: kelto_search_bench WORDS FILE [ENGINE...]   (default: every engine)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/regex/literal_set.h"

namespace {

using kelto::regex::LiteralSet;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in);
}

struct Named {
    const char* name;
    LiteralSet::Engine engine;
};
const Named kEngines[] = {{"automatic", LiteralSet::Engine::automatic},
                          {"simd", LiteralSet::Engine::simd},
                          {"dfa", LiteralSet::Engine::dfa},
                          {"nfa", LiteralSet::Engine::nfa}};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORDS FILE [automatic|simd|dfa|nfa...]\n", argv[0]);
        return 2;
    }
    std::string words_text, text;
    if (!read_file(argv[1], words_text) || !read_file(argv[2], text)) {
        std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    std::vector<std::string> words;
    std::istringstream lines(words_text);
    for (std::string w; std::getline(lines, w);) {
        if (!w.empty()) words.push_back(w);
    }
    std::vector<std::string> wanted(argv + 3, argv + argc);
    for (const Named& e : kEngines) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), e.name) == wanted.end()) continue;
        const auto t0 = Clock::now();
        auto set = LiteralSet::build(words, false, e.engine);
        const double build = since(t0);
        if (!set) {
            std::printf("{\"engine\":\"%s\",\"error\":\"%s\"}\n", e.name, set.error().c_str());
            continue;
        }
        std::vector<std::size_t> hits;
        const auto t1 = Clock::now();
        std::size_t line = 1, counted_to = 0;
        for (std::size_t from = 0;;) {
            const std::size_t end = set->find_end(text, from);
            if (end == std::string_view::npos) break;
            line += static_cast<std::size_t>(std::count(text.begin() + counted_to, text.begin() + end, '\n'));
            hits.push_back(line);
            const std::size_t nl = text.find('\n', end - 1);
            if (nl == std::string::npos) break;
            from = counted_to = nl + 1;
            ++line;
        }
        const double scan = since(t1);
        const char* served = "?";
        for (const Named& n : kEngines) {
            if (n.engine == set->engine()) served = n.name;
        }
        if (set->engine() == LiteralSet::Engine::memmem) served = "memmem";
        std::printf("{\"engine\":\"%s\",\"served_by\":\"%s\",\"build\":%.6f,\"scan\":%.6f,\"lines\":[", e.name, served,
                    build, scan);
        for (std::size_t i = 0; i < hits.size(); ++i) std::printf("%s%zu", i ? "," : "", hits[i]);
        std::printf("]}\n");
    }
    return 0;
}
