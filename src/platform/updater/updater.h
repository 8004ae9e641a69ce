// The updater: reads the release record of the feed, fetches this
// platform's bundle, checks its minisign signature with the configured key
// and that the signature names the record's version, and only then keeps the
// program it holds, ready to replace the running one.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/http/http.h"
#include "platform/updater/release.h"

namespace kelto::updater {

// The system's roots on Debian; the feed is trusted as the system trusts it.
inline constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::size_t kMaxRecordBytes = 1u << 20;
inline constexpr std::size_t kMaxBundleBytes = 512u << 20;

// The trusted comment a release's bundle is signed with: "kelto-desk " and
// the version exactly as the release record gives it.
inline std::string signed_comment(std::string_view version) { return "kelto-desk " + std::string(version); }

struct Settings {
    std::string endpoint;  // requested verbatim
    std::string pubkey;    // Base64 of a minisign public-key file
    std::string current_version;
    std::string platform = std::string(platform_key());
    std::optional<std::string> roots_file = std::string(kSystemRoots);
    std::filesystem::path program;  // the file to replace; empty: the running program
    std::chrono::milliseconds record_timeout{30000};
    std::chrono::milliseconds bundle_timeout{600000};
};

struct Check {
    Release release;
    std::string current_version;
    bool newer = false;
};

class Updater {
public:
    explicit Updater(Settings settings) : settings_(std::move(settings)) {}

    // Fetches the release record; remembers it for `download`.
    Result<Check> check();
    // Fetches the bundle of the last checked release (checking first when
    // there is none), refusing a release that is not newer; keeps the
    // program only once its signature is verified. Answers its size.
    Result<std::size_t> download(const http::Progress& progress);
    // Replaces the program with the one downloaded; nothing is replaced on
    // any failure. The caller restarts the program.
    Status install();

    const Settings& settings() const { return settings_; }

private:
    Result<http::Client> client(std::chrono::milliseconds timeout, std::size_t max_body) const;
    Result<std::filesystem::path> program() const;

    const Settings settings_;
    std::mutex mutex_;
    std::optional<Release> checked_;
    std::optional<std::string> kept_;  // the verified program
    std::string kept_version_;
};

}  // namespace kelto::updater
