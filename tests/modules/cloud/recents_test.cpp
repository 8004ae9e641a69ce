// The recents commands through the test host: the written form, both read
// forms, the caps, damaged files, and a push killed at any moment.
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <random>
#include <thread>

#include "support/fs_fixture.h"

namespace kelto::cloud_test {
namespace {

using fs_test::exists;
using fs_test::make_dir;
using fs_test::make_link;
using fs_test::read_file;
using fs_test::write_file;

class RecentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::HostOptions options;
        options.env["HOME"] = tmp_ / "home";
        options.env["XDG_DATA_HOME"] = tmp_ / "data";
        host_ = std::make_unique<testing::HostClient>(options);
    }
    std::string file() const { return tmp_ / "data/kelto/keltocloud-recents.json"; }
    SortedJson call(const std::string& cmd, const SortedJson& args = SortedJson::object()) {
        return host_->call(cmd, args);
    }
    SortedJson push(const std::string& path) {
        const SortedJson r = call("keltocloud_recents_push", {{"path", path}});
        EXPECT_TRUE(r.contains("ok")) << r.dump();
        return r["ok"];
    }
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
    EXPECT_EQ(call("keltocloud_recents_list")["ok"], (SortedJson{{"entries", SortedJson::array()}}));
    EXPECT_EQ(call("keltocloud_recents_clear")["ok"], SortedJson());

    const auto before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    push("/a");
    const SortedJson got = push("/b \"q\"");
    ASSERT_EQ(got["entries"].size(), 2u);
    const std::uint64_t b = got["entries"][0]["openedMs"], a = got["entries"][1]["openedMs"];
    EXPECT_GE(a, before);
    EXPECT_GE(b, a);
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
    const int id = host_->send("keltocloud_recents_list");
    EXPECT_EQ(host_->reply_line(id),
              fmt::format(R"({{"id":{},"ok":{{"entries":[{{"path":"/b \"q\"","openedMs":{}}},{{"path":"/a","openedMs":{}}}]}}}})", id, b, a));

    EXPECT_EQ(call("keltocloud_recents_clear")["ok"], SortedJson());
    EXPECT_FALSE(exists(file()));
    EXPECT_EQ(paths(), std::vector<std::string>{});
}

TEST_F(RecentsTest, MoveToFrontAndCap) {
    push("/a");
    push("/b");
    push("/a/");
    push("");
    push("/a");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a", "", "/a/", "/b"}));
    for (int i = 0; i < 40; ++i) push("/w" + std::to_string(i));
    std::vector<std::string> want;
    for (int i = 39; i >= 8; --i) want.push_back("/w" + std::to_string(i));
    EXPECT_EQ(paths(), want);
}

TEST_F(RecentsTest, BothReadForms) {
    make_dir(tmp_ / "data");
    make_dir(tmp_ / "data/kelto");
    const SortedJson want = {{"entries", {{{"path", "/p"}, {"openedMs", 5}}, {{"path", "/q"}, {"openedMs", 0}}}}};
    for (const char* text : {
             R"({"entries":[{"path":"/p","openedMs":5},{"path":"/q","openedMs":0}]})",
             "[\n\t[ [\"/p\", 5], [\"/q\", 0] ]\r\n]",
             R"({"x":{"y":[1,true,null,-2.5e3]},"entries":[{"openedMs":5,"extra":{},"path":"/p"},["/q",0]],"z":"w"})",
         }) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        EXPECT_EQ(call("keltocloud_recents_list")["ok"], want);
    }
    write_file(file(), R"({"entries":[["\u00e9\ud83d\ude00\/\n",1]]})");
    EXPECT_EQ(call("keltocloud_recents_list")["ok"]["entries"][0]["path"], "\u00e9\U0001F600/\n");
}

TEST_F(RecentsTest, ParseErrorsNameLineAndColumn) {
    make_dir(tmp_ / "data");
    make_dir(tmp_ / "data/kelto");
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
    write_file(file(), "\xff");
    EXPECT_EQ(call("keltocloud_recents_list")["err"], "read " + file() + ": stream did not contain valid UTF-8");

    // A push starts afresh from a damaged file and replaces it.
    write_file(file(), "{\"entries\": [");
    EXPECT_EQ(push("/fresh")["entries"].size(), 1u);
    EXPECT_EQ(paths(), std::vector<std::string>{"/fresh"});
}

TEST_F(RecentsTest, WhatStandsAtThePath) {
    // A folder: listing fails, and so does a push, which replies no list.
    ASSERT_TRUE(std::filesystem::create_directories(file()));
    EXPECT_EQ(call("keltocloud_recents_list")["err"], "read " + file() + ": " + fs_test::os_text(EISDIR));
    EXPECT_EQ(call("keltocloud_recents_push", {{"path", "/x"}})["err"], "write " + file() + ": " + fs_test::os_text(EISDIR));
    EXPECT_EQ(call("keltocloud_recents_clear")["err"], "remove " + file() + ": " + fs_test::os_text(EISDIR));
    std::filesystem::remove(file());

    // A link: replaced by the file, its target left alone.
    write_file(tmp_ / "target", "untouched");
    make_link(tmp_ / "target", file());
    push("/y");
    EXPECT_FALSE(S_ISLNK(fs_test::mode_of(file())));
    EXPECT_EQ(*read_file(tmp_ / "target"), "untouched");

    // A file in the place of the folder.
    std::filesystem::remove_all(tmp_ / "data");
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
    const bool in_memory = ::mkdtemp(shm) != nullptr;
    if (in_memory) data = shm;
    const std::string file = data + "/kelto/keltocloud-recents.json";
    std::mt19937 random(7);
    const std::string long_tail(600, 'p');
    int seen_file = 0;
    for (int run = 0; run < 100; ++run) {
        testing::HostOptions options;
        options.env["XDG_DATA_HOME"] = data;
        testing::HostClient host(options);
        std::vector<int> ids;
        for (int i = 0; i < 40; ++i) {
            ids.push_back(host.send("keltocloud_recents_push", {{"path", fmt::format("/{}/{}/{}", run, i, long_tail)}}));
        }
        // Wait for the first reply, then kill somewhere in the following pushes.
        (void)host.reply(ids[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
        ::kill(host.pid(), SIGKILL);
        host.wait_exit();

        const auto text = read_file(file);
        if (!text) continue;
        ++seen_file;
        SCOPED_TRACE(run);
        const SortedJson parsed = SortedJson::parse(*text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text->size() << " bytes: " << text->substr(0, 200);
        EXPECT_LE(parsed["entries"].size(), 32u);
        EXPECT_GE(parsed["entries"].size(), 1u);
    }
    EXPECT_EQ(seen_file, 100);
    if (in_memory) std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace kelto::cloud_test
