// The opener: the scope after the URL is read as a browser reads it, a
// launch by argument vector, and revealing through the file manager's bus
// interface or, failing that, its folder.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/config.h"
#include "platform/opener/opener.h"
#include "support/host_client.h"
#include "support/scoped_env.h"

namespace kelto::opener {
namespace {

// scope_allows reads the URL the way a browser does before it compares schemes. It drops
// surrounding whitespace and tabs or newlines inside, and lower-cases the scheme. Then it matches
// config::kOpenerScope. The cases allow http, https, mailto and tel. They refuse file, javascript,
// data and ftp, any URL without a scheme, one with a leading "-", and URLs that fail to parse,
// such as a space in the host or an unclosed bracket.
TEST(Scope, SchemesAreComparedAfterReadingAndLowerCasing) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a?b#c", true},
        {"HTTP://EXAMPLE.com/", true},
        {"  https://example.com \n", true},
        {"ht\ttp://example.com", true},
        {"mailto:someone@example.com", true},
        {"TEL:+3212345678", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" JavaScript:alert(1)", false},
        {"java\nscript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"ftp://example.com", false},
        {"//example.com", false},
        {"example.com", false},
        {"-https://example.com", false},
        {"", false},
        {"https:/example.com", true},  // read as https://example.com/
        {"http:example.com", true},
        {"https://exa mple.com/", false},
        {"http://[::1/", false},
    };
    for (auto [url, allowed] : cases) EXPECT_EQ(scope_allows(url, config::kOpenerScope), allowed) << url;
    EXPECT_EQ(normalize_url(" HtTpS://Example.COM/Path\t "), std::optional<std::string>("https://example.com/Path"));
    EXPECT_EQ(normalize_url("http:example.com"), std::optional<std::string>("http://example.com/"));
}

// An upper-case scheme in a pattern still matches a lower-case URL, and "*." in the host matches a
// subdomain.
TEST(Scope, PatternSchemesAreCaseInsensitiveToo) {
    const std::string_view scope[] = {"HTTPS://*.example.com/*"};
    EXPECT_TRUE(scope_allows("https://docs.example.com/x", scope));
    EXPECT_FALSE(scope_allows("https://example.org/x", scope));
}

// The cases show that "*" matches any run of characters, the empty one included, and "?" matches
// exactly one character. The whole text must match, so "a*c" rejects "abcx".
TEST(Glob, StarAndQuestionMark) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "", true},          {"a*", "abc", true},     {"a*c", "abxc", true}, {"a*c", "abcx", false},
        {"a?c", "abc", true},     {"a?c", "ac", false},    {"*b*", "abc", true},  {"**", "x", true},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXcYb", false},
    };
    for (auto [p, t, m] : cases) EXPECT_EQ(glob_match(p, t), m) << p << " " << t;
}

using kelto::testing::ScopedEnv;

// A file that does not exist yet reads as an empty string, which wait_for_lines relies on while
// polling.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits (bounded) until the file holds `lines` newline-ended lines.
std::string wait_for_lines(const std::string& path, std::size_t lines) {
    // After 30 seconds the current text is returned anyway, so a failing expectation prints what
    // was recorded instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string text = read_file(path);
        // open_url can return before the launched program has written anything, so the file is
        // polled until enough newlines appear.
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
            std::chrono::steady_clock::now() > deadline)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A stand-in for the desktop's opener, first on PATH, that records its
// argument count and arguments.
struct StandIn {
    // dir is declared before both ScopedEnv members, so it is built first. Their initializers use
    // its path, and that order must be kept.
    StandIn() : path_env("PATH", dir / "bin" + ":" + std::getenv("PATH")), record_env("KELTO_RECORD", dir / "record") {
        std::filesystem::create_directories(dir / "bin");
        // For each launch the script appends the argument count and then each argument on its own
        // line. One argument therefore adds exactly two lines.
        std::ofstream(dir / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$KELTO_RECORD\"\n";
        ::chmod((dir / "bin/xdg-open").c_str(), 0755);
    }
    kelto::testing::TempDir dir;
    ScopedEnv path_env;
    ScopedEnv record_env;
};

TEST(OpenUrl, LaunchesTheOpenerWithOneArgumentAndNoShell) {
    StandIn opener;
    // The record shows exactly one argument. It is the normalized URL with the spaces and
    // backticks percent-encoded while "$(", ";" and ")" stay as they are, and no "pwned" file
    // appears, so no shell read the text.
    ASSERT_TRUE(open_url(" HTTPS://example.com/a b;$(touch pwned)`id`", config::kOpenerScope));
    EXPECT_EQ(wait_for_lines(opener.dir / "record", 2), "1\nhttps://example.com/a%20b;$(touch%20pwned)%60id%60\n");
    // A mailto URL is passed through with its spaces and backticks untouched, still as a single
    // argument.
    ASSERT_TRUE(open_url("mailto:a@example.com?subject=$(id) `id`", config::kOpenerScope));
    EXPECT_EQ(wait_for_lines(opener.dir / "record", 4),
              "1\nhttps://example.com/a%20b;$(touch%20pwned)%60id%60\n1\nmailto:a@example.com?subject=$(id) `id`\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(OpenUrl, RefusesFileAndJavascriptWithoutLaunching) {
    StandIn opener;
    // Each refusal reports "Not allowed to open url " followed by the URL as it was given. The
    // mailto launch that follows is the only one recorded, so nothing was started for the refused
    // ones.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "JAVASCRIPT:alert(1)"}) {
        auto r = open_url(url, config::kOpenerScope);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
    }
    ASSERT_TRUE(open_url("mailto:a@example.com", config::kOpenerScope));
    EXPECT_EQ(wait_for_lines(opener.dir / "record", 2), "1\nmailto:a@example.com\n");
}

// With PATH holding only an empty folder, xdg-open cannot be found. The error gives the system's
// text and errno in the form "(os error N)".
TEST(OpenUrl, AMissingOpenerIsAnError) {
    kelto::testing::TempDir empty;
    ScopedEnv path("PATH", empty.path());
    auto r = open_url("https://example.com", config::kOpenerScope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start xdg-open: No such file or directory (os error 2)");
}

TEST(FileUri, PercentEncodes) {
    // The space, "#" and "%" are percent-encoded, and the slashes of the path stay as they are.
    EXPECT_EQ(file_uri("/tmp/a b/c#d%e"), "file:///tmp/a%20b/c%23d%25e");
}

TEST(Reveal, WithoutAFileManagerOnTheBusItOpensTheFolder) {
    StandIn opener;
    // The bus address points at a socket that does not exist, so the call to the file manager
    // fails. reveal_item_in_dir then falls back to launching the opener on the containing folder's
    // URI.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (opener.dir / "no-bus"));
    std::filesystem::create_directories(opener.dir / "my docs");
    std::ofstream(opener.dir / "my docs/notes.txt") << "x";
    ASSERT_TRUE(reveal_item_in_dir(opener.dir / "my docs/notes.txt"));
    EXPECT_EQ(wait_for_lines(opener.dir / "record", 2), "1\n" + file_uri(opener.dir / "my docs") + "\n");

    // A missing item is reported with the system's error text.
    auto missing = reveal_item_in_dir(opener.dir / "nothing here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A private bus with a file manager that records what it was asked to show.
class FileManagerBus {
public:
    // The constructor starts a private dbus-daemon and takes its address from the first line the
    // daemon prints. It then starts serve on a thread and waits until serve has tried to register,
    // so serving is settled before the test reads it. If the spawn fails or no address is printed,
    // address stays empty and no thread is started.
    FileManagerBus() {
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
        gint out_fd = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon_,
                                      nullptr, &out_fd, nullptr, nullptr))
            return;
        std::string line;
        char c;
        while (::read(out_fd, &c, 1) == 1 && c != '\n') line += c;
        ::close(out_fd);
        address = line;
        if (address.empty()) return;
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ready_; });
    }
    // stop_ is set first, and the wakeup makes the blocking loop iteration return and see it. The
    // thread is joined, and only then is the daemon sent SIGTERM.
    ~FileManagerBus() {
        stop_ = true;
        if (ctx_) g_main_context_wakeup(ctx_);
        if (thread_.joinable()) thread_.join();
        if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    }
    // A copy is returned under the mutex because the ShowItems handler appends on the serve
    // thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::string address;
    // serving is written by the serve thread before ready_ is set under the mutex. The constructor
    // reads it only after waiting on ready_, so that read is ordered after the write.
    bool serving = false;

private:
    void serve() {
        // A fresh context pushed as this thread's default makes the connection dispatch incoming
        // calls to the loop run here.
        GMainContext* ctx = g_main_context_new();
        ctx_ = ctx;
        g_main_context_push_thread_default(ctx);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // The handler has no captures, so it converts to the plain function pointer the vtable
        // needs, and the object arrives as the user-data pointer. It records every URI of the
        // array argument, ignores the startup id, and replies with an empty result.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* bus = static_cast<FileManagerBus*>(self);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(params, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                std::lock_guard lock(bus->mutex_);
                while (g_variant_iter_next(uris, "&s", &uri)) bus->shown_.emplace_back(uri);
                g_variant_iter_free(uris);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // serving becomes true only when the object is registered and the daemon answers
        // RequestName for the FileManager1 name.
        if (conn && info &&
            g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr) > 0) {
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (r) {
                serving = true;
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        cv_.notify_all();
        while (serving && !stop_) g_main_context_iteration(ctx, TRUE);
        if (info) g_dbus_node_info_unref(info);
        if (conn) g_object_unref(conn);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    GPid daemon_ = 0;
    std::thread thread_;
    // ctx_ is atomic because the destructor reads it on the test thread while serve sets it on its
    // own thread.
    std::atomic<GMainContext*> ctx_{nullptr};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::vector<std::string> shown_;
};

TEST(Reveal, AsksTheFileManagerToShowTheItem) {
    FileManagerBus fm;
    // Without a working dbus-daemon there is no bus to test against, so the test is skipped rather
    // than failed.
    if (fm.address.empty() || !fm.serving) GTEST_SKIP() << "dbus-daemon is not available";
    StandIn opener;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", fm.address);
    std::ofstream(opener.dir / "a file.txt") << "x";
    ASSERT_TRUE(reveal_item_in_dir(opener.dir / "a file.txt"));
    // The file manager received exactly the item's URI, and the missing record file shows that the
    // opener was never launched.
    EXPECT_EQ(fm.shown(), std::vector<std::string>{file_uri(opener.dir / "a file.txt")});
    EXPECT_FALSE(std::filesystem::exists(opener.dir / "record"));
}

}  // namespace
}  // namespace kelto::opener
