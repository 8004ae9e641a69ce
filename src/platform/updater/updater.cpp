/*
 * Runs the update flow in three steps. check fetches the feed's release record over an HTTPS-only
 * client, parses this platform's entry and stores it. download takes that stored release, fetches
 * its bundle, verifies the minisign signature and trusted comment, and keeps the program extracted
 * from the bundle. install writes the kept program over the target file. checked_, kept_ and
 * kept_version_ are shared and guarded by mutex_, while network and parsing work runs outside the
 * lock; download calls check itself when no release has been stored yet.
 */
#include "platform/updater/updater.h"

#include "platform/dirs/dirs.h"
#include "platform/updater/bundle.h"
#include "platform/updater/minisign.h"

namespace kelto::updater {

namespace {

// Sends the request and reads the whole body, passing progress through. A transport error, any
// status other than 200, or a failed body read each become one error that names what was being
// fetched.
Result<std::string> fetch(const http::Client& client, const std::string& url, const char* what,
                          const http::Progress& progress) {
    auto response = client.send({.url = url});
    if (!response) return fail(std::string("cannot fetch the ") + what + ": " + response.error());
    if (response->status() != 200)
        return fail(std::string("cannot fetch the ") + what + ": the server answered " + http::status_text(response->status()));
    auto body = response->read_body(progress);
    if (!body) return fail(std::string("cannot fetch the ") + what + ": " + body.error());
    return body;
}

}  // namespace

// A client is built for each call so that the record and the bundle get their own timeout and body
// cap (1 MiB and 512 MiB). Both use https_only and the configured roots file.
Result<http::Client> Updater::client(std::chrono::milliseconds timeout, std::size_t max_body) const {
    return http::Client::build({.timeout = timeout,
                                .user_agent = std::nullopt,
                                .max_body_bytes = max_body,
                                .ca_file = settings_.roots_file,
                                .https_only = true});
}

// An explicit path in the settings wins; otherwise the running executable is used. download and
// install both resolve the target this way.
Result<std::filesystem::path> Updater::program() const {
    if (!settings_.program.empty()) return settings_.program;
    auto exe = dirs::own_executable();
    if (!exe) return std::move(exe).take_error();
    return std::filesystem::path(*exe);
}

Result<Check> Updater::check() {
    // The configured running version is parsed first, so a malformed one fails before any network
    // traffic.
    auto current = parse_version(settings_.current_version);
    if (!current) return fail("the running version " + current.error());
    auto c = client(settings_.record_timeout, kMaxRecordBytes);
    if (!c) return std::move(c).take_error();
    auto body = fetch(*c, settings_.endpoint, "release record", {});
    if (!body) return std::move(body).take_error();
    auto release = parse_release(*body, settings_.platform);
    if (!release) return std::move(release).take_error();
    // newer holds only when the record has higher semantic-version precedence. For example, record
    // 1.4.0 against running 1.4.0-rc.1 gives compare > 0.
    Check out{*release, settings_.current_version, compare(*parse_version(release->version), *current) > 0};
    // The record is stored even when it is not newer, replacing any earlier one, so download uses
    // the latest check.
    std::lock_guard lock(mutex_);
    checked_ = std::move(*release);
    return out;
}

Result<std::size_t> Updater::download(const http::Progress& progress) {
    std::optional<Release> release;
    {
        // The release is copied under the lock so the long network work below runs without holding
        // mutex_.
        std::lock_guard lock(mutex_);
        release = checked_;
    }
    if (!release) {
        // check() takes mutex_ itself, so it is called here only after the lock above has been
        // released.
        auto checked = check();
        if (!checked) return std::move(checked).take_error();
        release = checked->release;
    }
    auto current = parse_version(settings_.current_version);
    if (!current) return fail("the running version " + current.error());
    // The newer test is repeated because the stored record may come from a check that answered
    // newer=false.
    if (compare(*parse_version(release->version), *current) <= 0)
        return fail("version " + release->version + " is not newer than the running version " + settings_.current_version);
    // The key and the target are resolved before the large download, so configuration errors fail
    // without fetching anything.
    auto key = minisign::parse_public_key(settings_.pubkey);
    if (!key) return std::move(key).take_error();
    auto target = program();
    if (!target) return std::move(target).take_error();

    auto c = client(settings_.bundle_timeout, kMaxBundleBytes);
    if (!c) return std::move(c).take_error();
    auto bundle = fetch(*c, release->url, "update", progress);
    if (!bundle) return std::move(bundle).take_error();
    auto comment = minisign::verify(*key, *bundle, release->signature);
    if (!comment) return std::move(comment).take_error();
    // The signed comment binds the bundle to the version it was released as,
    // so that a genuine older bundle cannot be served under a newer record.
    if (const std::string bound = signed_comment(release->version); *comment != bound)
        return fail("the update's signature is not for version " + release->version +
                    ": its trusted comment must be \"" + bound + "\"");
    // The program is extracted only after the signature and the comment have both matched; the
    // target's file name selects it inside the bundle.
    auto content = program_from_bundle(*bundle, target->filename().string());
    if (!content) return std::move(content).take_error();
    // The size returned is the bundle's byte count, not that of the extracted program.
    const std::size_t size = bundle->size();
    std::lock_guard lock(mutex_);
    kept_ = std::move(*content);
    kept_version_ = release->version;
    return size;
}

Status Updater::install() {
    // The lock is held through the replacement, so a concurrent download cannot swap kept_
    // mid-write.
    std::lock_guard lock(mutex_);
    if (!kept_) return fail("no update has been downloaded");
    auto target = program();
    if (!target) return std::move(target).take_error();
    if (auto s = replace_program(*target, *kept_); !s) return s;
    // kept_ is cleared only on success, so a failed install can be retried with the same download.
    kept_.reset();
    return {};
}

}  // namespace kelto::updater
