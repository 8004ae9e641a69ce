// The sixty-three names through the headless test host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "app/command_table.h"
#include "app/commands.h"
#include "support/host_client.h"

namespace kelto {
namespace {

using testing::HostClient;
using testing::HostOptions;
using testing::TempDir;

// Drives the headless test host through its call interface, each test over its own temporary home.
// It checks the argument rejection texts for every command in the command table, exact name
// matching, byte-exact replies for two commands, byte payloads, a malformed channel value,
// integers past every range, and the refusal of NUL bytes in path, folder and command arguments
// before anything runs. Expected texts are built from the table itself, so they follow its keys
// and types.
const char* expected_for(ArgType type) {
    switch (type) {
        case ArgType::string:
        case ArgType::channel: return "a string";
        case ArgType::u16: return "u16";
        case ArgType::u32: return "u32";
        case ArgType::u64: return "u64";
        case ArgType::boolean: return "a boolean";
        case ArgType::string_list: return "a sequence";
        case ArgType::string_map: return "a map";
        // A json argument accepts any value, so it has no expected-type text; the rejection test
        // never probes one.
        case ArgType::json: return "";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

HostOptions isolated(const TempDir& home) {
    // Home, XDG folders and the session bus point into the temporary home, and every proxy
    // variable at port 9 on the loopback address, rather than at the user's own setup.
    HostOptions o;
    o.env = {{"HOME", home.path()},
             {"XDG_CONFIG_HOME", home / "config"},
             {"XDG_DATA_HOME", home / "data"},
             {"XDG_STATE_HOME", home / "state"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus")},
             {"http_proxy", "http://127.0.0.1:9"},
             {"https_proxy", "http://127.0.0.1:9"},
             {"HTTP_PROXY", "http://127.0.0.1:9"},
             {"HTTPS_PROXY", "http://127.0.0.1:9"}};
    return o;
}

// Every name answers: a command's first required argument, when missing, is
// rejected with the missing-key text; an optional one of the wrong type with
// the invalid-type text. Both are answered before any body runs.
TEST(HostCommands, EveryNameAnswersWithTheRejectionTexts) {
    TempDir home;
    HostClient host(isolated(home));
    int checked = 0;
    for (const CommandSpec& spec : command_table()) {
        const ArgSpec* required = nullptr;
        const ArgSpec* optional = nullptr;
        for (const auto& a : spec.args) {
            // The expected text names the first required key in table order.
            if (!a.optional && !required) required = &a;
            // json arguments are skipped because no value has the wrong type for them.
            if (a.optional && a.type != ArgType::json && !optional) optional = &a;
        }
        if (required) {
            // Only a key named unrelated is sent, so every required key is missing.
            auto reply = host.call(std::string(spec.name), {{"unrelated", 1}});
            EXPECT_EQ(reply.value("err", ""), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                                          required->key, spec.name, spec.name, required->key));
            ++checked;
        } else if (optional) {
            // A boolean gets the integer 1 and every other type gets true, so the value is of the
            // wrong type in each case.
            bool flag = optional->type == ArgType::boolean;
            SortedJson args = {{std::string(optional->key), flag ? SortedJson(1) : SortedJson(true)}};
            auto reply = host.call(std::string(spec.name), args);
            EXPECT_EQ(reply.value("err", ""),
                      fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", optional->key,
                                  spec.name, flag ? "integer `1`" : "boolean `true`", expected_for(optional->type)));
            ++checked;
        }
    }
    // The eleven commands without arguments are checked where they are built.
    EXPECT_EQ(checked, 52);
}

TEST(HostCommands, OnlyTheExactNameIsAnswered) {
    TempDir home;
    HostClient host(isolated(home));
    // Changed case, surrounding spaces, a prefix and the empty name each count as unknown.
    for (const char* name : {"App_about", "app_about ", " app_about", "APP_ABOUT", "plugin:app_about", ""}) {
        auto reply = host.call(name);
        EXPECT_EQ(reply.value("err", ""), fmt::format("Command {} not found", name));
    }
    // The exact name does answer, so the misses above come from matching and not from a host that
    // answers nothing.
    EXPECT_TRUE(host.call("app_about").contains("ok"));
}

TEST(HostCommands, AboutAndCatalogueAnswerByteExact) {
    TempDir home;
    HostClient host(isolated(home));
    std::string about = host.reply_line(host.send("app_about", {{"ignored", true}}));
    // The first 66 characters run up to the opening quote of the identifier value, pinning key
    // order and the id before the whole line is compared.
    EXPECT_EQ(about.substr(0, 66), R"({"id":1,"ok":{"name":"Kelto Desk","version":"0.6.1","identifier":")");
    // The whole line equals the compact dump of about_info, so the ignored extra argument changes
    // nothing.
    EXPECT_EQ(about, R"({"id":1,"ok":)" + dump_compact(about_info()) + "}");
    // The second send on this host gets id 2.
    std::string catalog = host.reply_line(host.send("native_capabilities_catalog"));
    EXPECT_EQ(catalog, R"({"id":2,"ok":)" + dump_compact(capability_catalog()) + "}");
}

TEST(HostCommands, BytePayloads) {
    TempDir home;
    HostClient host(isolated(home));
    // fs_stat needs a path key, so a bytes payload is rejected naming that key.
    auto stat = host.reply(host.send_bytes("fs_stat", "raw bytes"));
    EXPECT_EQ(stat.value("err", ""),
              "invalid args `path` for command `fs_stat`: command fs_stat expected a value for key path but the IPC "
              "call used a bytes payload");
    // app_about takes no arguments, so the same bytes payload is answered normally.
    auto about = host.reply(host.send_bytes("app_about", "raw bytes"));
    EXPECT_EQ(about["ok"]["name"], "Kelto Desk");
}

TEST(HostCommands, MalformedChannelIsRejectedWithoutTheFrame) {
    TempDir home;
    HostClient host(isolated(home));
    // The channel prefix with an empty id after it is refused with the format text.
    auto reply = host.call("pty_open", {{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:"}});
    EXPECT_EQ(reply.value("err", ""),
              "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format");
}

// The host reads an integer past the 64-bit range with its digits, so the
// argument texts name it as sent; a JSON argument still carries it as the
// number the reader makes of it, as before.
TEST(HostCommands, IntegersPastEveryRangeAreNamedAsSent) {
    TempDir home;
    HostClient host(isolated(home));
    // 18446744073709551616 is 2^64, one past the u64 maximum; the text repeats its digits as sent.
    host.send_raw(R"({"id":101,"cmd":"shell_bg_logs","args":{"handle":1,"sinceOffset":18446744073709551616}})");
    EXPECT_EQ(host.reply(101).value("err", ""),
              "invalid args `sinceOffset` for command `shell_bg_logs`: invalid value: integer "
              "`18446744073709551616`, expected u64");
    // -2^64 against a u32 argument gets the same treatment with its sign.
    host.send_raw(R"({"id":102,"cmd":"pty_resize","args":{"id":-18446744073709551616,"cols":1,"rows":1}})");
    EXPECT_EQ(host.reply(102).value("err", ""),
              "invalid args `id` for command `pty_resize`: invalid value: integer `-18446744073709551616`, expected u32");

    // 2^64 and one below the i64 minimum sit inside a JSON argument, where they are kept as the
    // parser makes them, so the check compares with a re-dump of the parsed payload, not with the
    // raw text.
    const std::string payload = R"({"n":18446744073709551616,"m":[-9223372036854775809,1.5]})";
    // The home path goes through dump_compact so it lands in the raw line as an escaped JSON
    // string.
    host.send_raw(R"({"id":103,"cmd":"tool_use_record","args":{"workspaceRoot":)" + dump_compact(Json(home.path())) +
                  R"(,"sessionId":"s1","toolName":"run_in_terminal","payload":)" + payload + "}}");
    auto recorded_reply = host.reply(103);
    ASSERT_EQ(recorded_reply["ok"].value("recorded", false), true) << recorded_reply;
    auto read = host.call("tool_use_read_session", {{"workspaceRoot", home.path()}, {"sessionId", "s1"}});
    const std::string recorded = read.value("ok", "");
    EXPECT_NE(recorded.find(dump_compact(*parse_json(payload))), std::string::npos) << recorded;
}

// Every names of the folder, below it, not following links.
std::set<std::string> tree_names(const std::string& dir) {
    std::set<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        // Names are relative to dir, so snapshots taken before and after a call compare directly.
        out.insert(it->path().lexically_relative(dir).string());
    }
    return out;
}

// A NUL cuts the text the system sees short ("rm -rf victim\0/x" removes
// victim), so every argument that names a path, a working folder or a
// command is refused with a NUL in it before its body runs and touches
// anything; the others carry sound values.
TEST(HostCommands, ANulInAPathFolderOrCommandIsRefusedBeforeAnythingRuns) {
    TempDir home;
    HostClient host(isolated(home));
    const std::string victim = home / "victim";
    ASSERT_TRUE(std::filesystem::create_directory(victim));
    std::FILE* keep = std::fopen((victim + "/keep").c_str(), "w");
    ASSERT_NE(keep, nullptr);
    std::fclose(keep);
    // The explicit length of 3 keeps the NUL, which a plain literal would end at.
    const std::string cut = victim + std::string("\0/x", 3);
    const std::string path_text = "file name contained an unexpected NUL byte";
    const std::string command_text = "command contained an unexpected NUL byte";
    // The folder text quotes the whole cut value, NUL and tail included.
    const std::string cwd_text = "cwd is not a directory: " + cut;
    // The open session supplies the id that shell_session_run requires.
    auto session = host.call("shell_session_open", {{"cwd", home.path()}});
    ASSERT_TRUE(session.contains("ok")) << session;

    struct Case {
        const char* command;
        const char* key;
        std::string value;  // with the NUL
        std::string expected;
    };
    std::vector<Case> cases;
    for (const char* command : {"fs_stat", "fs_read_dir", "list_subdirs", "fs_read_file", "fs_write_file",
                                "fs_create_file", "fs_create_dir", "fs_delete", "keltocloud_recents_push"}) {
        cases.push_back({command, "path", cut, path_text});
    }
    cases.push_back({"fs_rename", "from", cut, path_text});
    cases.push_back({"fs_rename", "to", cut, path_text});
    for (const char* command : {"fs_search", "fs_glob", "fs_grep"}) cases.push_back({command, "root", cut, path_text});
    for (const char* command : {"tool_use_record", "tool_use_list_sessions", "tool_use_read_session",
                                "tool_use_purge_session"}) {
        cases.push_back({command, "workspaceRoot", cut, path_text});
    }
    cases.push_back({"lsp_runtime_run_command", "workspace", cut, path_text});
    for (const char* command : {"pty_open", "shell_run_command", "shell_session_open", "shell_session_run", "shell_bg_spawn"}) {
        cases.push_back({command, "cwd", cut, cwd_text});
    }
    for (const char* command : {"shell_run_command", "shell_session_run", "shell_bg_spawn"}) {
        cases.push_back({command, "command", "rm -rf " + cut, command_text});
    }

    // The table marks exactly these arguments.
    std::set<std::pair<std::string, std::string>> listed, marked;
    for (const auto& c : cases) listed.emplace(c.command, c.key);
    for (const CommandSpec& spec : command_table()) {
        for (const ArgSpec& a : spec.args) {
            // Every argument whose names mark is not plain text counts; equality with the cases
            // means a newly marked argument must also be listed here.
            if (a.names != Names::text) marked.emplace(spec.name, a.key);
        }
    }
    EXPECT_EQ(marked, listed);

    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.key));
        const CommandSpec* spec = find_command(c.command);
        ASSERT_NE(spec, nullptr);
        SortedJson args = SortedJson::object();
        // The tested key gets the NUL value, optional keys are left out, and each other required
        // key gets a sound value.
        for (const ArgSpec& a : spec->args) {
            const std::string key(a.key);
            if (key == c.key) {
                args[key] = c.value;
            } else if (a.optional) {
                continue;
            } else if (key == "command") {
                // Were the NUL passed over, this command would create home/ran, which the last
                // checks look for.
                args[key] = "touch " + (home / "ran");
            } else if (key == "from") {
                args[key] = victim;  // moved if the NUL in `to` were passed over
            } else if (key == "to") {
                args[key] = home / "renamed";
            } else if (key == "toolName") {
                args[key] = "run_in_terminal";
            } else if (key == "id") {
                // The id returned by shell_session_open.
                args[key] = session["ok"];
            } else if (a.type == ArgType::channel) {
                args[key] = "__CHANNEL__:1";
            } else if (a.type == ArgType::string) {
                args[key] = "s1";
            } else if (a.type == ArgType::u16 || a.type == ArgType::u32 || a.type == ArgType::u64) {
                // 24 fits every unsigned width, including u16.
                args[key] = 24;
            }
        }
        // A run in the cut folder would leave its mark there.
        if (std::string(c.key) == "cwd" && args.contains("command")) args["command"] = "touch ran";
        // Any entry created, removed or renamed under home during the call makes the comparison
        // below fail.
        const auto before = tree_names(home.path());
        auto reply = host.call(c.command, args);
        EXPECT_EQ(reply.value("err", ""), c.expected) << reply;
        EXPECT_EQ(tree_names(home.path()), before);
    }
    // Closing input and waiting for exit means nothing the host started can still land after the
    // final checks.
    host.close_input();
    host.wait_exit();
    // keep surviving shows no delete or rm -rf reached victim.
    EXPECT_TRUE(std::filesystem::exists(victim + "/keep"));
    EXPECT_FALSE(std::filesystem::exists(home / "ran"));
    EXPECT_FALSE(std::filesystem::exists(victim + "/ran"));
}

}  // namespace
}  // namespace kelto
