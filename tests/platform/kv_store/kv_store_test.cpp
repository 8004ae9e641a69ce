#include "platform/kv_store/kv_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/fs_fixture.h"
#include "support/host_client.h"

namespace {

using kelto::Json;
using kelto::kv_store::Folder;
using kelto::testing::TempDir;
using kelto::fs_test::file_text;
using kelto::fs_test::put_file;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KvStore, EveryOperationRoundTripsAndSurvivesARestart) {
    TempDir dir;
    {
        Folder folder(dir.path(), 1h);
        auto store = folder.open("settings.json");
        ASSERT_TRUE(store.ok()) << store.error();
        auto& s = **store;
        EXPECT_EQ(s.length(), 0u);
        s.set("zeta", 1);
        s.set("alpha", Json{{"nested", Json::array({1, "two", nullptr})}});
        s.set("mid", "text");
        s.set("zeta", 2);  // an overwritten key keeps its place
        EXPECT_EQ(s.get("zeta"), Json(2));
        EXPECT_EQ(s.get("missing"), std::nullopt);
        EXPECT_TRUE(s.has("mid"));
        EXPECT_FALSE(s.has("nope"));
        EXPECT_EQ(s.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
        EXPECT_EQ(s.values().dump(), R"([2,{"nested":[1,"two",null]},"text"])");
        EXPECT_EQ(s.entries().dump(), R"([["zeta",2],["alpha",{"nested":[1,"two",null]}],["mid","text"]])");
        EXPECT_TRUE(s.erase("mid"));
        EXPECT_FALSE(s.erase("mid"));
        EXPECT_EQ(s.length(), 2u);
        ASSERT_TRUE(s.save().ok());
        s.set("unsaved", true);
        ASSERT_TRUE(s.reload().ok());  // drops what was not saved
        EXPECT_FALSE(s.has("unsaved"));
        EXPECT_EQ(folder.loaded("settings.json"), *store);
        EXPECT_EQ(folder.loaded("other.json"), nullptr);
    }
    // A new folder is the program started again: the file is read lazily.
    Folder folder(dir.path(), 1h);
    EXPECT_EQ(folder.loaded("settings.json"), nullptr);
    auto again = folder.open("settings.json");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->entries().dump(), R"([["zeta",2],["alpha",{"nested":[1,"two",null]}]])");
    (*again)->clear();
    EXPECT_EQ((*again)->length(), 0u);
}

TEST(KvStore, ResetGoesBackToTheDefaultsTheStoreWasLoadedWith) {
    TempDir dir;
    Folder folder(dir.path(), 1h);
    Json defaults = {{"theme", "dark"}, {"size", 12}};
    auto s = folder.open("prefs", defaults);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->keys(), (std::vector<std::string>{"theme", "size"}));
    (*s)->set("theme", "light");
    (*s)->set("extra", 1);
    (*s)->reset();
    EXPECT_EQ((*s)->entries().dump(), R"([["theme","dark"],["size",12]])");
    // Later defaults do not replace those of the loaded store.
    auto same = folder.open("prefs", Json{{"other", 1}});
    EXPECT_EQ(*same, *s);
    (*same)->reset();
    EXPECT_EQ((*s)->keys(), (std::vector<std::string>{"theme", "size"}));
}

TEST(KvStore, ChangesAreSavedShortlyAfterwardsAndWhenTheFolderCloses) {
    TempDir dir;
    const std::string file = dir / "auto.json";
    {
        Folder folder(dir.path(), 20ms);
        auto s = folder.open("auto.json");
        (*s)->set("a", 1);
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(Json::parse(file_text(file)), Json({{"a", 1}}));
    }
    {
        Folder folder(dir.path(), 1h);  // never due: only the closing save writes
        auto s = folder.open("auto.json");
        (*s)->set("b", 2);
    }
    EXPECT_EQ(Json::parse(file_text(file)).dump(), R"({"a":1,"b":2})");
}

TEST(KvStore, TwoWritersAtOnceLoseNothing) {
    TempDir dir;
    {
        Folder folder(dir.path(), 1ms);
        auto writer = [&](const std::string& prefix) {
            // Each page opens the store by name; both get the one in memory.
            auto s = folder.open("shared.json");
            ASSERT_TRUE(s.ok());
            for (int i = 0; i < 500; ++i) {
                (*s)->set(prefix + std::to_string(i), i);
                if (i % 50 == 0) {
                    ASSERT_TRUE((*s)->save().ok());
                }
            }
        };
        std::thread a(writer, "a"), b(writer, "b");
        a.join();
        b.join();
        EXPECT_EQ((*folder.open("shared.json"))->length(), 1000u);
    }
    Json saved = Json::parse(file_text(dir / "shared.json"));
    EXPECT_EQ(saved.size(), 1000u);
    EXPECT_EQ(saved["a499"], 499);
    EXPECT_EQ(saved["b0"], 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});  // no temporary file left
}

TEST(KvStore, ADamagedFileIsKeptAsideAndTheStoreStartsEmpty) {
    struct Case {
        const char* what;
        const char* content;
    };
    const Case cases[] = {
        {"not JSON", "hello"},
        {"cut short", R"({"a": 1, "b": )"},
        {"not an object", "[1, 2]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        put_file(dir / "s.json", c.content);
        put_file(dir / "s.json.damaged", "an earlier one");
        Folder folder(dir.path(), 1h);
        auto s = folder.open("s.json");
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ((*s)->length(), 0u);
        EXPECT_EQ(file_text(dir / "s.json.damaged.2"), c.content);
        EXPECT_EQ(file_text(dir / "s.json.damaged"), "an earlier one");
        (*s)->set("fresh", 1);
        ASSERT_TRUE((*s)->save().ok());
        EXPECT_EQ(Json::parse(file_text(dir / "s.json")), Json({{"fresh", 1}}));
    }
}

TEST(KvStore, AFileThatCannotBeReadIsAnErrorNotAnEmptyStore) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.json");
    Folder folder(dir.path(), 1h);
    auto s = folder.open("folder.json");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "cannot read the store " + (dir / "folder.json") + ": Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.json"));
}

TEST(KvStore, NamesThatLeaveTheFolderAreRefused) {
    TempDir dir;
    const std::string inner = dir / "stores";
    Folder folder(inner, 1h);
    const std::pair<std::string, std::string> bad[] = {
        {"", "invalid store name: it is empty"},
        {".", "invalid store name `.`: it leaves the store folder"},
        {"..", "invalid store name `..`: it leaves the store folder"},
        {"../escape.json", "invalid store name `../escape.json`: it must not contain `/`"},
        {"/tmp/abs.json", "invalid store name `/tmp/abs.json`: it must not contain `/`"},
        {"a/b", "invalid store name `a/b`: it must not contain `/`"},
        {std::string("a\0b", 3), "invalid store name: it must not contain NUL"},
        {std::string(256, 'x'), "invalid store name: it is longer than 255 bytes"},
    };
    for (const auto& [name, text] : bad) {
        auto s = folder.open(name);
        ASSERT_FALSE(s.ok()) << name;
        EXPECT_EQ(s.error(), text);
    }
    for (const char* good : {"..json", ".hidden", "with space", "ünï.json", "a\\b"}) {
        auto s = folder.open(good);
        ASSERT_TRUE(s.ok()) << good;
        (*s)->set("k", 1);
        ASSERT_TRUE((*s)->save().ok()) << good;
        EXPECT_TRUE(std::filesystem::exists(inner + "/" + good)) << good;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"stores"});
}

// A process killed while it saves leaves the old store or the new one.
TEST(KvStore, AKillDuringASaveNeverLeavesATornFile) {
    TempDir dir;
    const std::string file = dir / "k.json";
    const std::string big_a(64 * 1024, 'a'), big_b(64 * 1024, 'b');
    {
        Folder folder(dir.path(), 1h);
        (*folder.open("k.json"))->set("v", "initial");
    }
    std::mt19937 random(42);
    int saw[2] = {0, 0};
    for (int run = 0; run < 100; ++run) {
        int saved[2];
        ASSERT_EQ(pipe(saved), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(saved[0]);
            Folder folder(dir.path(), 1h);
            auto s = folder.open("k.json");
            if (!s.ok()) _exit(3);
            for (int i = 0;; ++i) {
                (*s)->set("v", i % 2 ? big_a : big_b);
                if (!(*s)->save().ok()) _exit(4);
                (void)!write(saved[1], "x", 1);  // one byte per finished save
            }
        }
        close(saved[1]);
        // After two saves, kill somewhere within the time one save takes.
        char c;
        ASSERT_EQ(read(saved[0], &c, 1), 1);
        auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(read(saved[0], &c, 1), 1);
        auto one_save = std::chrono::steady_clock::now() - first;
        std::this_thread::sleep_for(one_save * (random() % 1000) / 1000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(saved[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        Json saved_store = Json::parse(file_text(file), nullptr, false);
        ASSERT_TRUE(saved_store.is_object()) << "run " << run << ": torn file";
        const std::string v = saved_store["v"].get<std::string>();
        ASSERT_TRUE(v == big_a || v == big_b) << "run " << run;
        saw[v == big_a]++;
    }
    // Both contents were seen, so the kills landed at different points.
    EXPECT_GT(saw[0], 0);
    EXPECT_GT(saw[1], 0);
    EXPECT_FALSE(std::filesystem::exists(file + ".damaged"));
}

// The temporary file a killed save leaves is taken back when the store is
// next loaded or saved; names that only look alike, and other stores'
// leftovers, stay.
TEST(KvStore, ASaveKilledMidwayLeavesNoTemporaryFileForLong) {
    TempDir dir;
    const auto leftovers = [&] {
        std::vector<std::string> out;
        for (const auto& name : names_in(dir.path()))
            if (name.rfind("k.json.tmp-", 0) == 0) out.push_back(name);
        return out;
    };
    const std::string big(4 * 1024 * 1024, 'x');
    // Killed as soon as a save's temporary file is seen; tried again in the
    // rare case that the save ended in between.
    for (int run = 0; run < 20 && leftovers().empty(); ++run) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Folder folder(dir.path(), 1h);
            auto s = folder.open("k.json");
            if (!s.ok()) _exit(3);
            for (int i = 0;; ++i) {
                (*s)->set("v", big + std::to_string(i));
                if (!(*s)->save().ok()) _exit(4);
            }
        }
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (leftovers().empty() && std::chrono::steady_clock::now() < give_up) {
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_FALSE(leftovers().empty()) << "no kill landed inside a save";

    const std::vector<std::string> alike = {
        "k.json.tmp-abc",      // shorter than a suffix
        "k.json.tmp-abcdefg",  // longer
        "k.json.tmp-abc-de",   // not of the suffix's characters
        "other.tmp-abcdef",    // another store's
        "k.json.damaged",
    };
    for (const auto& name : alike) put_file(dir / name, "kept");
    std::filesystem::create_directory(dir / "k.json.tmp-Folder");
    {
        Folder folder(dir.path(), 1h);
        auto s = folder.open("k.json");
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(leftovers().size(), alike.size() - 2 + 1) << "only the look-alikes and the folder stay";
        // One left while the store is loaded goes with its next save.
        put_file(dir / "k.json.tmp-Ab12Cd", "left");
        (*s)->set("v", "after");
        ASSERT_TRUE((*s)->save().ok());
    }
    std::vector<std::string> want = alike;
    want.push_back("k.json");
    want.push_back("k.json.tmp-Folder");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir.path()), want);
    for (const auto& name : alike) EXPECT_EQ(file_text(dir / name), "kept") << name;
}

}  // namespace
