// The recents file's record: read in its object and array forms, written
// indented by two spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace kelto::cloud {

inline constexpr std::size_t kMaxRecents = 32;

struct RecentEntry {
    std::string path;
    std::uint64_t opened_ms = 0;
};

// Errors are the reader's messages, ending "at line L column C".
Result<std::vector<RecentEntry>> parse_recents(std::string_view text);

Json recents_json(const std::vector<RecentEntry>& entries);

// The written form: two spaces per level, no final line feed.
std::string format_recents(const std::vector<RecentEntry>& entries);

}  // namespace kelto::cloud
