/*
 * Checks the updater from version ordering up to replacing the running program. Version strings
 * and release records are parsed on their own. The fixture runs a local TLS feed with a minisign
 * key, an installed script that prints 0.6.1 and a tar.gz bundle whose kelto-desk prints 0.7.0.
 * publish serves a record and its bundle, and settings points an Updater at them. Tests call
 * check, then download, then install, and install fails unless a download has succeeded. Every
 * failing case must leave the installed program exactly as it was.
 */
#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "common/json.h"
#include "platform/updater/bundle.h"
#include "platform/updater/minisign.h"
#include "platform/updater/release.h"
#include "support/update_feed.h"
#include "support/fs_fixture.h"
#include "support/host_client.h"

namespace {

namespace fs = std::filesystem;
using kelto::Json;
using kelto::fs_test::file_text;
using kelto::fs_test::put_file;
using kelto::testing::FeedReply;
using kelto::testing::Signer;
using kelto::testing::TempDir;
using kelto::testing::TlsFeed;
using namespace kelto::updater;

// Returns the raw std::system status, which is 0 only for a shell that ran and exited 0; callers
// compare it with 0 alone.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs the program through the shell, quoted, and returns all it writes to stdout; a failed popen
// gives an empty string.
std::string run_output(const std::string& program) {
    std::string out;
    FILE* p = ::popen(("'" + program + "'").c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

// --- versions and records -----------------------------------------------------

TEST(UpdaterVersions, SemanticVersionOrder) {
    // Neighbouring pairs must compare strictly both ways: numbers compare as numbers (0.6.2 before
    // 0.10.0, beta.2 before beta.11), a pre-release sorts below its release, and a numeric
    // identifier sorts below a textual one (alpha.1 before alpha.beta).
    const char* ascending[] = {"0.6.0",          "0.6.1-alpha",  "0.6.1-alpha.1", "0.6.1-alpha.beta", "0.6.1-beta",
                               "0.6.1-beta.2",   "0.6.1-beta.11", "0.6.1-rc.1",   "0.6.1",            "0.6.2",
                               "0.10.0",         "1.0.0",        "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata after + plays no part in ordering.
    EXPECT_EQ(compare(*parse_version("1.2.3+build.7"), *parse_version("1.2.3")), 0);
    // Refused: missing or extra parts, leading zeros in a number or a numeric pre-release part,
    // empty identifiers, a v prefix, a non-numeric part, a leading space and a twenty-digit part.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "v1.2.3", "1.2.x",
                            "1.2.3+", " 1.2.3", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_version(bad).ok()) << bad;
}

TEST(UpdaterRecords, ReadsThisPlatformsEntryAndRefusesBadRecords) {
    const std::string good =
        R"({"version":"0.7.0","notes":"Faster","pub_date":"2026-11-30T10:00:00Z",)"
        R"("platforms":{"linux-x86_64":{"url":"https://dl.example/k.tar.gz","signature":"c2ln"},)"
        R"("linux-aarch64":{"url":"https://dl.example/a.tar.gz","signature":"YQ=="}}})";
    // The second argument picks which platforms entry supplies url and signature; the linux-x86_64
    // entry is ignored here.
    auto r = parse_release(good, "linux-aarch64");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->version, "0.7.0");
    EXPECT_EQ(r->notes, "Faster");
    EXPECT_EQ(r->date, "2026-11-30T10:00:00Z");
    EXPECT_EQ(r->url, "https://dl.example/a.tar.gz");
    EXPECT_EQ(r->signature, "YQ==");

    // Each record is read for linux-x86_64 and must fail with exactly this text: malformed JSON or
    // a non-object, a missing or non-semantic version, non-string notes, no platforms, no entry
    // for the platform, a non-https URL, or no signature.
    const std::pair<const char*, const char*> bad[] = {
        {"[]", "the release record is not a JSON object"},
        {"{", "the release record is not a JSON object"},
        {R"({"platforms":{}})", "the release record has no `version`"},
        {R"({"version":"7","platforms":{}})", "the release record's version `7` is not a semantic version"},
        {R"({"version":"1.0.0","notes":5,"platforms":{}})", "the release record's `notes` is not a string"},
        {R"({"version":"1.0.0"})", "the release record has no `platforms`"},
        {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://x/","signature":"s"}}})",
         "the release record has no download for linux-x86_64"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://x/k.tar.gz","signature":"s"}}})",
         "the download URL for linux-x86_64 is not an https URL: http://x/k.tar.gz"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/k.tar.gz"}}})",
         "the release record's entry for linux-x86_64 has no `signature`"},
    };
    for (const auto& [record, text] : bad) {
        auto e = parse_release(record, "linux-x86_64");
        ASSERT_FALSE(e.ok()) << record;
        EXPECT_EQ(e.error(), text);
    }
}

// --- the feed -----------------------------------------------------------------

class UpdaterFeed : public ::testing::Test {
protected:
    // Skips when minisign or openssl is absent, since the feed's certificate and the signing keys
    // come from them.
    void SetUp() override {
        if (sh("command -v minisign >/dev/null && command -v openssl >/dev/null") != 0)
            GTEST_SKIP() << "minisign and openssl make the test's keys and certificate";
        feed_ = std::make_unique<TlsFeed>(dir_.path());
        ASSERT_TRUE(feed_->ok());
        ASSERT_TRUE(signer_.ok());
        fs::create_directories(dir_ / "app");
        fs::create_directories(dir_ / "new");
        // The installed program gets mode 0750, unlike the bundle's 0755, so the install test can
        // tell the old file's mode is kept.
        put_file(program_, "#!/bin/sh\necho 0.6.1\n");
        ::chmod(program_.c_str(), 0750);
        put_file(dir_ / "new/kelto-desk", "#!/bin/sh\necho 0.7.0\n");
        ::chmod((dir_ / "new/kelto-desk").c_str(), 0755);
        // The bundle holds kelto-desk alone, at the top of the archive.
        ASSERT_EQ(sh("tar czf '" + bundle_ + "' -C '" + dir_ / "new" + "' kelto-desk"), 0);
    }

    // Serves a record for `version` whose bundle is `bundle` with `signature`.
    void publish(const std::string& version, const std::string& bundle, const std::string& signature,
                 const std::string& url_path = "/dl/kelto-desk.tar.gz", bool cut_short = false) {
        // The signature goes into the record base64 encoded, and url is the feed's address for
        // url_path; cut_short is handed to the bundle's reply, which the cut-short case expects to
        // end in a read error.
        Json record = {{"version", version},
                       {"notes", "Better in every way"},
                       {"pub_date", "2026-12-01T09:00:00Z"},
                       {"platforms", {{std::string(platform_key()), {{"url", feed_->url(url_path)},
                                                                     {"signature", kelto::base64_encode(signature)}}}}}};
        feed_->set("/kelto/latest.json", FeedReply{200, {{"Content-Type", "application/json"}}, record.dump()});
        feed_->set("/dl/kelto-desk.tar.gz", FeedReply{200, {}, bundle, cut_short});
    }

    // current_version matches what the installed script prints, and roots_file names the feed's
    // own roots so its certificate is accepted.
    Settings settings() const {
        Settings s;
        s.endpoint = feed_->url("/kelto/latest.json");
        s.pubkey = signer_.pubkey();
        s.current_version = "0.6.1";
        s.roots_file = feed_->roots();
        s.program = program_;
        return s;
    }

    // Checks the program's bytes, that it still runs and prints 0.6.1, and that the app folder
    // holds only kelto-desk, so no partial or temporary file was left beside it.
    void expect_untouched() {
        EXPECT_EQ(file_text(program_), "#!/bin/sh\necho 0.6.1\n");
        EXPECT_EQ(run_output(program_), "0.6.1\n");
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_ / "app")) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"kelto-desk"});
    }

    // dir_ comes first because signer_, program_ and bundle_ are built from its path, and members
    // are initialised in declaration order.
    TempDir dir_;
    std::unique_ptr<TlsFeed> feed_;
    Signer signer_{dir_.path(), "good"};
    const std::string program_ = dir_ / "app/kelto-desk";
    const std::string bundle_ = dir_ / "bundle.tar.gz";
};

TEST_F(UpdaterFeed, AGoodUpdateIsVerifiedInstalledAndRuns) {
    // Both signature forms are tried; the program is rewritten at the top of each pass because the
    // first pass replaced it.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        put_file(program_, "#!/bin/sh\necho 0.6.1\n");
        // The trusted comment names the release; the refusal cases show it must name the record's
        // version.
        publish("0.7.0", file_text(bundle_), signer_.sign(bundle_, legacy, "kelto-desk 0.7.0"));
        Updater updater(settings());
        auto check = updater.check();
        ASSERT_TRUE(check.ok()) << check.error();
        EXPECT_TRUE(check->newer);
        EXPECT_EQ(check->release.version, "0.7.0");
        EXPECT_EQ(check->release.notes, "Better in every way");
        EXPECT_EQ(check->release.date, "2026-12-01T09:00:00Z");
        EXPECT_EQ(check->current_version, "0.6.1");

        std::uint64_t last = 0;
        std::optional<std::uint64_t> total;
        // The progress callback must see a non-decreasing byte count ending at the bundle's size,
        // with the total known and equal to that size.
        auto size = updater.download([&](std::uint64_t received, std::optional<std::uint64_t> t) {
            EXPECT_GE(received, last);
            last = received;
            total = t;
        });
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(*size, fs::file_size(bundle_));
        EXPECT_EQ(last, *size);
        EXPECT_EQ(total, *size);
        EXPECT_EQ(run_output(program_), "0.6.1\n");  // downloading replaces nothing

        ASSERT_TRUE(updater.install().ok());
        EXPECT_EQ(run_output(program_), "0.7.0\n");
        // The mode comes from the replaced file, 0750, not from the bundle's 0755.
        EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));  // the old file's mode
        // Only the new program remains in app; nothing is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);
        // A second install fails: the first one used up the downloaded update.
        EXPECT_EQ(updater.install().error(), "no update has been downloaded");
    }
}

TEST_F(UpdaterFeed, BadUpdatesAreRefusedAndReplaceNothing) {
    Signer other(dir_.path(), "other");
    ASSERT_TRUE(other.ok());
    const std::string bundle = file_text(bundle_);
    const std::string good_sig = signer_.sign(bundle_, false, "kelto-desk 0.7.0");
    std::string tampered_bundle = bundle;
    // Flipping one bit in the middle of the archive keeps its size but must break the signature.
    tampered_bundle[tampered_bundle.size() / 2] ^= 0x01;
    std::string tampered_comment = good_sig;
    // Both comments are 16 characters, so only the wording of the trusted comment changes, not its
    // length.
    tampered_comment.replace(tampered_comment.find("kelto-desk 0.7.0"), 16, "kelto-desk 9.9.9");
    // A genuine older release: its own program, signed for its own version.
    fs::create_directories(dir_ / "old");
    put_file(dir_ / "old/kelto-desk", "#!/bin/sh\necho 0.6.5\n");
    ::chmod((dir_ / "old/kelto-desk").c_str(), 0755);
    ASSERT_EQ(sh("tar czf '" + dir_ / "old.tar.gz" + "' -C '" + dir_ / "old" + "' kelto-desk"), 0);
    const std::string old_bundle = file_text(dir_ / "old.tar.gz");
    // A genuine signature for 0.6.5, served under a 0.7.0 record, must be refused because its
    // trusted comment names another version.
    const std::string old_sig = signer_.sign(dir_ / "old.tar.gz", false, "kelto-desk 0.6.5");
    const std::string not_for_this_version = "the update's signature is not for version 0.7.0: its trusted comment "
                                             "must be \"kelto-desk 0.7.0\"";
    put_file(dir_ / "new/other-name", "#!/bin/sh\necho wrong\n");
    // An archive correctly signed for 0.7.0 but holding only other-name.
    ASSERT_EQ(sh("tar czf '" + dir_ / "wrong.tar.gz" + "' -C '" + dir_ / "new" + "' other-name"), 0);
    const std::string wrong_file = file_text(dir_ / "wrong.tar.gz");
    const std::string wrong_file_sig = signer_.sign(dir_ / "wrong.tar.gz", false, "kelto-desk 0.7.0");
    // The expected message names both keys by their minisign key ids.
    const std::string other_id = kelto::minisign::key_id_text(kelto::minisign::parse_public_key(other.pubkey())->id);
    const std::string our_id = kelto::minisign::key_id_text(kelto::minisign::parse_public_key(signer_.pubkey())->id);

    struct Case {
        const char* what;
        std::function<void()> serve;
        // Matched as a substring of the whole message, so text around it does not matter.
        std::string error;  // of check, or of download when check passes
    };
    // A plain http address, used both as a record's url and as a redirect target.
    const std::string http_bundle = "http://127.0.0.1:9/kelto-desk.tar.gz";
    const Case cases[] = {
        {"content changed after signing", [&] { publish("0.7.0", tampered_bundle, good_sig); },
         "the update's signature does not match its content"},
        {"signed by another key", [&] { publish("0.7.0", bundle, other.sign(bundle_)); },
         "the update is signed by the key " + other_id + ", not by the updater's key " + our_id},
        {"trusted comment altered", [&] { publish("0.7.0", bundle, tampered_comment); },
         "the trusted comment of the update's signature has been altered"},
        {"older signed release under a newer record", [&] { publish("0.7.0", old_bundle, old_sig); },
         not_for_this_version},
        {"signature naming no version", [&] { publish("0.7.0", bundle, signer_.sign(bundle_, false, "kelto update")); },
         not_for_this_version},
        {"signature naming a longer version",
         [&] { publish("0.7.0", bundle, signer_.sign(bundle_, false, "kelto-desk 0.7.0.1")); }, not_for_this_version},
        {"download cut short", [&] { publish("0.7.0", bundle, good_sig, "/dl/kelto-desk.tar.gz", true); },
         "cannot fetch the update: error reading response body for url (" + feed_->url("/dl/kelto-desk.tar.gz") + ")"},
        {"same version", [&] { publish("0.6.1", bundle, good_sig); },
         "version 0.6.1 is not newer than the running version 0.6.1"},
        {"older version", [&] { publish("0.5.9", bundle, good_sig); },
         "version 0.5.9 is not newer than the running version 0.6.1"},
        {"pre-release of the running version", [&] { publish("0.6.1-rc.2", bundle, good_sig); },
         "version 0.6.1-rc.2 is not newer than the running version 0.6.1"},
        {"bundle without the program", [&] { publish("0.7.0", wrong_file, wrong_file_sig); },
         "the update bundle holds no file named kelto-desk"},
        {"no entry for this platform",
         [&] {
             // A record whose only entry is for another platform.
             feed_->set("/kelto/latest.json",
                        FeedReply{200, {}, R"({"version":"0.7.0","platforms":{"windows-x86_64":{"url":"https://a/","signature":"s"}}})"});
         },
         "the release record has no download for " + std::string(platform_key())},
        {"plain http bundle URL",
         [&] {
             Json record = {{"version", "0.7.0"},
                            {"platforms", {{std::string(platform_key()), {{"url", http_bundle}, {"signature", "c2ln"}}}}}};
             feed_->set("/kelto/latest.json", FeedReply{200, {}, record.dump()});
         },
         "the download URL for " + std::string(platform_key()) + " is not an https URL: " + http_bundle},
        {"record redirected to plain http",
         [&] { feed_->set("/kelto/latest.json", FeedReply{302, {{"Location", "http://127.0.0.1:9/latest.json"}}, ""}); },
         "cannot fetch the release record: error following redirect for url (" + feed_->url("/kelto/latest.json") +
             ") to url (http://127.0.0.1:9/latest.json): only https URLs are allowed"},
        {"bundle redirected to plain http",
         [&] {
             // The record is good, but the bundle path answers with a redirect to plain http.
             publish("0.7.0", bundle, good_sig);
             feed_->set("/dl/kelto-desk.tar.gz", FeedReply{301, {{"Location", http_bundle}}, ""});
         },
         "cannot fetch the update: error following redirect for url (" + feed_->url("/dl/kelto-desk.tar.gz") +
             ") to url (" + http_bundle + "): only https URLs are allowed"},
        {"record missing", [&] { feed_->set("/kelto/latest.json", FeedReply{404, {}, ""}); },
         "cannot fetch the release record: the server answered 404 Not Found"},
        {"record too long",
         [&] { feed_->set("/kelto/latest.json", FeedReply{200, {}, std::string(kMaxRecordBytes + 1, ' ')}); },
         "the body is larger than 1 MiB"},
    };
    // Each case builds a new Updater over the feed as that case left it; when check passes,
    // download must be the step that fails, and afterwards install must report no download and the
    // program must be untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        Updater updater(settings());
        std::string error;
        auto check = updater.check();
        if (!check.ok()) {
            error = check.error();
        } else {
            auto d = updater.download({});
            ASSERT_FALSE(d.ok());
            error = d.error();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(updater.install().error(), "no update has been downloaded");
        expect_untouched();
    }
}

TEST_F(UpdaterFeed, TheFeedIsTrustedOnlyWithTheGivenRoots) {
    // The update itself is valid; only the trust roots differ.
    publish("0.7.0", file_text(bundle_), signer_.sign(bundle_));
    Settings s = settings();
    // With the system roots the feed's certificate is not trusted, so check fails in the TLS
    // handshake before any record is read.
    s.roots_file = std::string(kSystemRoots);
    auto check = Updater(s).check();
    ASSERT_FALSE(check.ok());
    EXPECT_NE(check.error().find("SSL certificate problem"), std::string::npos) << check.error();
}

// A program this user may not write, as a package manager installs it.
TEST(UpdaterInstall, AProgramThisUserMayNotWriteIsRefusedByName) {
    // The program sits in a folder of mode 0555, so nothing can be created, renamed or removed
    // inside it, while the file itself stays 0755.
    TempDir dir;
    const std::string folder = dir / "usr-bin";
    fs::create_directory(folder);
    const std::string program = folder + "/kelto-desk";
    put_file(program, "old");
    ::chmod(program.c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    // The child reports its result through this pipe, as its gtest state is separate from the
    // parent's.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Forking confines the change of user to the child and leaves the test process as it was.
    pid_t pid = fork();
    if (pid == 0) {
        // root may write anything: become nobody, as a user is.
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        auto s = replace_program(program, "new");
        // The child sends either "replaced" or replace_program's error text.
        std::string text = s.ok() ? "replaced" : s.error();
        (void)!write(out[1], text.data(), text.size());
        // _exit leaves the child without running atexit handlers or flushing stdio buffers.
        _exit(0);
    }
    // The parent closes its write end so read returns 0 once the child has written and exited.
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    // The child is reaped only after the pipe is drained.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "cannot update " + program +
                        ": this user may not replace it, as when a package manager installed it; update the package "
                        "with that package manager instead (on Debian: sudo apt install --only-upgrade kelto)");
    // The old content stays; the folder is then made writable again so its contents can be removed
    // afterwards.
    EXPECT_EQ(file_text(program), "old");
    ::chmod(folder.c_str(), 0755);
}

}  // namespace
