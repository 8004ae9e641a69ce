// The release record of the update feed and semantic-version order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelto::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build", as
// semantic versioning writes them (no leading zeros, no "v").
Result<Version> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version precedence: a pre-release sorts below its release.
int compare(const Version& a, const Version& b);

struct Release {
    std::string version;
    std::string notes;  // empty when the record has none
    std::string date;   // as the record gives it; empty when none
    std::string url;        // of this platform's bundle, https
    std::string signature;  // Base64 of the bundle's minisign signature file
};

// "linux-x86_64" or "linux-aarch64": the record's key for this build.
std::string_view platform_key();

// {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}
Result<Release> parse_release(std::string_view body, std::string_view platform);

}  // namespace kelto::updater
