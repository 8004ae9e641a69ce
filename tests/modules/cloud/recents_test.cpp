// The recents commands through the test host: the written form, both read
// forms, the caps, damaged files, and a push killed at any moment.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "support/fs_fixture.h"
#include "support/memory_watch.h"

namespace kelto::cloud_test {
namespace {

using fs_test::exists;
using fs_test::make_dir;
using fs_test::make_link;
using fs_test::read_file;
using fs_test::write_file;

// Fixture that starts one host with HOME and XDG_DATA_HOME inside a fresh temporary folder, so the
// recents file has a known path and each test begins with no file.
class RecentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::HostOptions options;
        options.env["HOME"] = tmp_ / "home";
        options.env["XDG_DATA_HOME"] = tmp_ / "data";
        host_ = std::make_unique<testing::HostClient>(options);
    }
    // The path the host is expected to use, under XDG_DATA_HOME/kelto.
    std::string file() const { return tmp_ / "data/kelto/keltocloud-recents.json"; }
    SortedJson call(const std::string& cmd, const SortedJson& args = SortedJson::object()) {
        return host_->call(cmd, args);
    }
    // Returns the "ok" payload, which holds the whole list as it stands after the push.
    SortedJson push(const std::string& path) {
        const SortedJson r = call("keltocloud_recents_push", {{"path", path}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r["ok"];
    }
    // Reduces a list reply to its paths, newest first.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        const SortedJson listed = call("keltocloud_recents_list");
        for (const auto& e : listed["ok"]["entries"]) out.push_back(e["path"]);
        return out;
    }

    testing::TempDir tmp_;
    std::unique_ptr<testing::HostClient> host_;
};

TEST_F(RecentsTest, RoundTripInTheWrittenForm) {
    // With no file yet, list answers an empty entries array and clear answers null, so neither
    // needs a file to exist.
    EXPECT_EQ(call("keltocloud_recents_list")["ok"], (SortedJson{{"entries", SortedJson::array()}}));
    EXPECT_EQ(call("keltocloud_recents_clear")["ok"], SortedJson());

    // Seconds are scaled to milliseconds, which drops the fraction, so this bound is never later
    // than a stamp taken after it: 12.9 s gives 12000 ms.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    push("/a");
    const SortedJson got = push("/b \"q\"");
    ASSERT_EQ(got["entries"].size(), 2u);
    // Entries come newest first, so index 0 is the second push and its stamp must not be earlier
    // than the first push's.
    const std::uint64_t b = got["entries"][0]["openedMs"], a = got["entries"][1]["openedMs"];
    EXPECT_GE(a, before);
    EXPECT_GE(b, a);
    // The written form is pretty-printed with two-space indents, an object per entry with path
    // before openedMs, and the inner quotes escaped.
    EXPECT_EQ(*read_file(file()), fmt::format(R"({{
  "entries": [
    {{
      "path": "/b \"q\"",
      "openedMs": {}
    }},
    {{
      "path": "/a",
      "openedMs": {}
    }}
  ]
}})",
                                              b, a));
    EXPECT_EQ(call("keltocloud_recents_list")["ok"], got);
    // The raw reply line is compared, which pins the compact wire form and its key order; a
    // compare of parsed values would not.
    const int id = host_->send("keltocloud_recents_list");
    EXPECT_EQ(host_->reply_line(id),
              fmt::format(R"({{"id":{},"ok":{{"entries":[{{"path":"/b \"q\"","openedMs":{}}},{{"path":"/a","openedMs":{}}}]}}}})", id, b, a));

    EXPECT_EQ(call("keltocloud_recents_clear")["ok"], SortedJson());
    // Clear removes the file instead of writing an empty list.
    EXPECT_FALSE(exists(file()));
    EXPECT_EQ(paths(), std::vector<std::string>{});
}

TEST_F(RecentsTest, MoveToFrontAndCap) {
    push("/a");
    push("/b");
    // Paths are compared as exact strings, so "/a/" is a separate entry from "/a", and an empty
    // path is accepted.
    push("/a/");
    push("");
    // Pushing a path already listed moves it to the front instead of adding a copy, which leaves
    // four entries.
    push("/a");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a", "", "/a/", "/b"}));
    for (int i = 0; i < 40; ++i) push("/w" + std::to_string(i));
    std::vector<std::string> want;
    // The cap is 32: after 40 new paths the list runs from /w39 down to /w8, and the four older
    // entries are gone as well.
    for (int i = 39; i >= 8; --i) want.push_back("/w" + std::to_string(i));
    EXPECT_EQ(paths(), want);
}

TEST_F(RecentsTest, BothReadForms) {
    make_dir(tmp_ / "data");
    make_dir(tmp_ / "data/kelto");
    const SortedJson want = {{"entries", {{{"path", "/p"}, {"openedMs", 5}}, {{"path", "/q"}, {"openedMs", 0}}}}};
    // All three must read alike: the object form, an array of [path, ms] pairs with tabs and CRLF
    // as spacing, and a mix where unknown keys are skipped and an entry may be an object in any
    // key order or a pair.
    for (const char* text : {
             R"({"entries":[{"path":"/p","openedMs":5},{"path":"/q","openedMs":0}]})",
             "[\n\t[ [\"/p\", 5], [\"/q\", 0] ]\r\n]",
             R"({"x":{"y":[1,true,null,-2.5e3]},"entries":[{"openedMs":5,"extra":{},"path":"/p"},["/q",0]],"z":"w"})",
         }) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        EXPECT_EQ(call("keltocloud_recents_list")["ok"], want);
    }
    // Escapes, a surrogate pair and an escaped slash among them, decode to UTF-8 text.
    write_file(file(), R"({"entries":[["\u00e9\ud83d\ude00\/\n",1]]})");
    EXPECT_EQ(call("keltocloud_recents_list")["ok"]["entries"][0]["path"], "\u00e9\U0001F600/\n");
}

TEST_F(RecentsTest, ParseErrorsNameLineAndColumn) {
    make_dir(tmp_ / "data");
    make_dir(tmp_ / "data/kelto");
    // Each message gives the line and column where reading stopped; column 0 means just after a
    // line feed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{}", "missing field `entries` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct KeltoCloudRecents with 1 element at line 1 column 2"},
        {"[[],[]]", "trailing characters at line 1 column 5"},
        {"7", "invalid type: integer `7`, expected struct KeltoCloudRecents at line 1 column 1"},
        {R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"entries":[],"entries":[]})", "duplicate field `entries` at line 1 column 23"},
        {R"({"entries":[{"path":"a"}]})", "missing field `openedMs` at line 1 column 24"},
        {R"({"entries":[["a"]]})", "invalid length 1, expected struct KeltoCloudRecentEntry with 2 elements at line 1 column 17"},
        {R"({"entries":[["a",-1]]})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {R"({"entries":[["a",1.5]]})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        {R"({"entries":[[1,2]]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"entries":[],})", "trailing comma at line 1 column 15"},
        {R"({"entries":[["\udc00",1]]})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"entries":[]} x)", "trailing characters at line 1 column 16"},
        {"{\n  \"entries\": [\n  ]\n", "EOF while parsing an object at line 4 column 0"},
        {"{\n  \"entries\": [\n    {\"path\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 4 column 0"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        EXPECT_EQ(call("keltocloud_recents_list")["err"], "parse " + file() + ": " + message);
    }
    // A byte that is not UTF-8 fails at the read stage, before any parse.
    write_file(file(), "\xff");
    EXPECT_EQ(call("keltocloud_recents_list")["err"], "read " + file() + ": stream did not contain valid UTF-8");

    // A push does not start afresh from a damaged file, which would wipe
    // the list: it fails with the reader's text and leaves the file.
    const std::string damaged = "{\"entries\": [{\"path\": \"/kept\", \"openedMs\": 1},";
    write_file(file(), damaged);
    const std::string reader_text = "parse " + file() + ": EOF while parsing a value at line 1 column 46";
    EXPECT_EQ(call("keltocloud_recents_list")["err"], reader_text);
    // The push reports the reader's exact text instead of starting a new list.
    EXPECT_EQ(call("keltocloud_recents_push", {{"path", "/fresh"}})["err"], reader_text);
    // The damaged file is left byte for byte as it was.
    EXPECT_EQ(*read_file(file()), damaged);
}

TEST_F(RecentsTest, WhatStandsAtThePath) {
    // A folder: listing fails, and so does a push, which replies no list.
    ASSERT_TRUE(std::filesystem::create_directories(file()));
    EXPECT_EQ(call("keltocloud_recents_list")["err"], "read " + file() + ": " + fs_test::os_text(EISDIR));
    EXPECT_EQ(call("keltocloud_recents_push", {{"path", "/x"}})["err"], "read " + file() + ": " + fs_test::os_text(EISDIR));
    // Clear fails at its own stage, named "remove".
    EXPECT_EQ(call("keltocloud_recents_clear")["err"], "remove " + file() + ": " + fs_test::os_text(EISDIR));
    std::filesystem::remove(file());

    // A link: replaced by the file, its target left alone.
    const std::string target_text = R"({"entries":[["/t",1]]})";
    write_file(tmp_ / "target", target_text);
    make_link(tmp_ / "target", file());
    // The push reads through the link (the target's one entry plus the new one makes 2) but then
    // puts a regular file at the path.
    EXPECT_EQ(push("/y")["entries"].size(), 2u);
    EXPECT_FALSE(S_ISLNK(fs_test::mode_of(file())));
    EXPECT_EQ(*read_file(tmp_ / "target"), target_text);
    std::filesystem::remove(file());

    // Only a regular file is read, and at most 10 MiB of it: a device, a
    // link to one or a FIFO answers at once and costs no memory.
    const std::string fifo = tmp_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string big = tmp_ / "big";
    write_file(big, "");
    // One byte over 10 MiB; truncate makes the file sparse, so it takes next to no disk.
    ASSERT_EQ(::truncate(big.c_str(), 10 * 1024 * 1024 + 1), 0);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {big, "the file is larger than 10 MiB"},
    };
    for (const auto& [target, why] : refused) {
        SCOPED_TRACE(target);
        make_link(target, file());
        for (const char* cmd : {"keltocloud_recents_list", "keltocloud_recents_push"}) {
            testing::HostOptions options;
            options.env["XDG_DATA_HOME"] = tmp_ / "data";
            // A new host for each command, so each memory reading starts from a fresh process.
            testing::HostClient fresh(options);
            const auto watched = testing::reply_watching_memory(fresh, fresh.send(cmd, {{"path", "/p"}}), 1024 * 1024);
            ASSERT_TRUE(watched.reply) << cmd << ": no reply; peak " << watched.peak_kb << " kB";
            EXPECT_EQ((*watched.reply)["err"], "read " + file() + ": " + why) << cmd;
            EXPECT_LT(watched.peak_kb, testing::kHostPeakBoundKb) << cmd;
            std::printf("%s of a recents file linked to %s: host peak %ld kB\n", cmd, target.c_str(), watched.peak_kb);
        }
        std::filesystem::remove(file());
    }

    // A file in the place of the folder.
    std::filesystem::remove_all(tmp_ / "data");
    // A plain file where the data folder should be makes creating data/kelto fail with ENOTDIR,
    // reported at the "create" stage.
    write_file(tmp_ / "data", "");
    EXPECT_EQ(call("keltocloud_recents_push", {{"path", "/z"}})["err"],
              "create " + tmp_ / "data/kelto" + ": " + fs_test::os_text(ENOTDIR));
}

// A push killed at any moment leaves the old file or the new one, whole.
TEST_F(RecentsTest, KilledDuringPushLeavesAWholeFile) {
    // In memory where the system has it: each push flushes to the device,
    // and a run is only about the moment of the kill.
    std::string data = tmp_ / "data";
    char shm[] = "/dev/shm/kelto-recents-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; if it fails, the files stay under the test's own
    // temporary folder.
    const bool in_memory = ::mkdtemp(shm) != nullptr;
    if (in_memory) data = shm;
    const std::string file = data + "/kelto/keltocloud-recents.json";
    // A fixed seed makes the kill delays the same on every run of the test.
    std::mt19937 random(7);
    // Long paths make each file larger, which widens the window in which a kill can land
    // mid-write.
    const std::string long_tail(600, 'p');
    int seen_file = 0;
    for (int run = 0; run < 100; ++run) {
        testing::HostOptions options;
        options.env["XDG_DATA_HOME"] = data;
        testing::HostClient host(options);
        std::vector<int> ids;
        for (int i = 0; i < 40; ++i) {
            // All 40 pushes are sent without waiting, so the host is still busy with them when it
            // is killed.
            ids.push_back(host.send("keltocloud_recents_push", {{"path", fmt::format("/{}/{}/{}", run, i, long_tail)}}));
        }
        // Wait for the first reply, then kill somewhere in the following pushes.
        (void)host.reply(ids[0]);
        // The kill lands 0 to 2000 microseconds after the first reply.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
        ::kill(host.pid(), SIGKILL);
        // The process is reaped before the file is read, so no writer is left running.
        host.wait_exit();

        const auto text = read_file(file);
        if (!text) continue;
        ++seen_file;
        SCOPED_TRACE(run);
        // Parsing without exceptions; is_discarded marks text that is not whole JSON.
        const SortedJson parsed = SortedJson::parse(*text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text->size() << " bytes: " << text->substr(0, 200);
        EXPECT_LE(parsed["entries"].size(), 32u);
        EXPECT_GE(parsed["entries"].size(), 1u);
    }
    // Runs that found no file were skipped above, so this checks that all 100 found one.
    EXPECT_EQ(seen_file, 100);
    // The temporary files of killed pushes are taken back by the next one.
    {
        testing::HostOptions options;
        options.env["XDG_DATA_HOME"] = data;
        testing::HostClient host(options);
        EXPECT_TRUE(host.call("keltocloud_recents_push", {{"path", "/last"}}).contains("ok"));
    }
    // The lock file stays between pushes, so two names are expected.
    EXPECT_EQ(fs_test::listing_order(data + "/kelto").size(), 2u);  // the file and its lock
    for (const auto& name : fs_test::listing_order(data + "/kelto")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    if (in_memory) std::filesystem::remove_all(data);
}

// Two programs push at once (two windows, or the app and an agent): every
// push lands, the list keeps its 32 newest, and a reader beside them never
// meets a torn file.
TEST_F(RecentsTest, TwoProgramsPushingAtOnceLoseNothing) {
    constexpr int kPushes = 200;
    std::atomic<bool> pushing{true};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (pushing) {
            const auto text = read_file(file());
            // Reads before the first push find no file and are not counted.
            if (!text) continue;
            ++reads;
            const SortedJson parsed = SortedJson::parse(*text, nullptr, false);
            // An empty list also counts as torn, since once the first push is written every state
            // holds at least one entry.
            if (parsed.is_discarded() || parsed["entries"].empty()) ++torn;
        }
    });
    std::atomic<int> listed_torn{0};
    // A third host lists in a loop, checking the host's own reader beside the writers.
    std::thread lister([&] {
        testing::HostOptions options;
        options.env["XDG_DATA_HOME"] = tmp_ / "data";
        testing::HostClient host(options);
        while (pushing) {
            if (!host.call("keltocloud_recents_list").contains("ok")) ++listed_torn;
        }
    });
    std::atomic<int> failures{0};
    auto run = [&](const std::string& who) {
        testing::HostOptions options;
        options.env["XDG_DATA_HOME"] = tmp_ / "data";
        testing::HostClient host(options);
        std::vector<int> ids;
        // All 200 sends are queued before any reply is awaited, so the two hosts' pushes
        // interleave.
        for (int i = 0; i < kPushes; ++i) ids.push_back(host.send("keltocloud_recents_push", {{"path", who + std::to_string(i)}}));
        for (int id : ids) {
            const SortedJson r = host.reply(id, std::chrono::seconds(120));
            if (!r.contains("ok") || r["ok"]["entries"].size() > 32) {
                ++failures;
                ADD_FAILURE() << r.dump();
            }
        }
    };
    std::thread a(run, "/a"), b(run, "/b");
    a.join();
    b.join();
    // The flag falls only after both pushers finish, so the reader and the lister overlap every
    // push.
    pushing = false;
    reader.join();
    lister.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(listed_torn, 0);
    const std::vector<std::string> last = paths();
    EXPECT_EQ(last.size(), 32u);
    // 32 distinct paths: no push was written twice.
    EXPECT_EQ(std::set<std::string>(last.begin(), last.end()).size(), 32u);
    // Newest first, each program's entries are its latest pushes without a
    // gap: a lost push would leave one.
    for (const std::string who : {"/a", "/b"}) {
        int want = kPushes - 1;
        for (const auto& p : last) {
            if (p.rfind(who, 0) == 0) {
                EXPECT_EQ(p, who + std::to_string(want--));
            }
        }
    }
    std::printf("%d reads beside the pushes\n", reads.load());
}

// A program that holds the lock and never lets go costs a push a bounded
// wait, never the whole core; reading needs no lock.
TEST_F(RecentsTest, ALockHeldElsewhereBoundsThePushesWait) {
    push("/before");
    const std::string lock = file() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // An exclusive flock held by this test process stands for a program that never lets go.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The push gives up after the bounded wait and names the lock file.
    EXPECT_EQ(call("keltocloud_recents_push", {{"path", "/x"}})["err"],
              "lock " + lock + ": another program held it for more than 10 seconds");
    // Listing still answers while the lock is held, and shows that the failed push wrote nothing.
    EXPECT_EQ(paths(), std::vector<std::string>{"/before"});
    ::close(fd);
    // Once the descriptor is closed the lock is free, and the next push goes through.
    EXPECT_EQ(push("/after")["entries"].size(), 2u);
}

}  // namespace
}  // namespace kelto::cloud_test
