// The sixty-three names through the headless test host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/commands.h"
#include "support/host_client.h"

namespace kelto {
namespace {

using testing::HostClient;
using testing::HostOptions;
using testing::TempDir;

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
        case ArgType::json: return "";
    }
    return "";
}

HostOptions isolated(const TempDir& home) {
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
            if (!a.optional && !required) required = &a;
            if (a.optional && a.type != ArgType::json && !optional) optional = &a;
        }
        if (required) {
            auto reply = host.call(std::string(spec.name), {{"unrelated", 1}});
            EXPECT_EQ(reply.value("err", ""), fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                                          required->key, spec.name, spec.name, required->key));
            ++checked;
        } else if (optional) {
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
    for (const char* name : {"App_about", "app_about ", " app_about", "APP_ABOUT", "plugin:app_about", ""}) {
        auto reply = host.call(name);
        EXPECT_EQ(reply.value("err", ""), fmt::format("Command {} not found", name));
    }
    EXPECT_TRUE(host.call("app_about").contains("ok"));
}

TEST(HostCommands, AboutAndCatalogueAnswerByteExact) {
    TempDir home;
    HostClient host(isolated(home));
    std::string about = host.reply_line(host.send("app_about", {{"ignored", true}}));
    EXPECT_EQ(about.substr(0, 66), R"({"id":1,"ok":{"name":"Kelto Desk","version":"0.6.1","identifier":")");
    EXPECT_EQ(about, R"({"id":1,"ok":)" + dump_compact(about_info()) + "}");
    std::string catalog = host.reply_line(host.send("native_capabilities_catalog"));
    EXPECT_EQ(catalog, R"({"id":2,"ok":)" + dump_compact(capability_catalog()) + "}");
}

TEST(HostCommands, BytePayloads) {
    TempDir home;
    HostClient host(isolated(home));
    auto stat = host.reply(host.send_bytes("fs_stat", "raw bytes"));
    EXPECT_EQ(stat.value("err", ""),
              "invalid args `path` for command `fs_stat`: command fs_stat expected a value for key path but the IPC "
              "call used a bytes payload");
    auto about = host.reply(host.send_bytes("app_about", "raw bytes"));
    EXPECT_EQ(about["ok"]["name"], "Kelto Desk");
}

TEST(HostCommands, MalformedChannelIsRejectedWithoutTheFrame) {
    TempDir home;
    HostClient host(isolated(home));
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
    host.send_raw(R"({"id":101,"cmd":"shell_bg_logs","args":{"handle":1,"sinceOffset":18446744073709551616}})");
    EXPECT_EQ(host.reply(101).value("err", ""),
              "invalid args `sinceOffset` for command `shell_bg_logs`: invalid value: integer "
              "`18446744073709551616`, expected u64");
    host.send_raw(R"({"id":102,"cmd":"pty_resize","args":{"id":-18446744073709551616,"cols":1,"rows":1}})");
    EXPECT_EQ(host.reply(102).value("err", ""),
              "invalid args `id` for command `pty_resize`: invalid value: integer `-18446744073709551616`, expected u32");

    const std::string payload = R"({"n":18446744073709551616,"m":[-9223372036854775809,1.5]})";
    host.send_raw(R"({"id":103,"cmd":"tool_use_record","args":{"workspaceRoot":)" + dump_compact(Json(home.path())) +
                  R"(,"sessionId":"s1","toolName":"run_in_terminal","payload":)" + payload + "}}");
    auto recorded_reply = host.reply(103);
    ASSERT_EQ(recorded_reply["ok"].value("recorded", false), true) << recorded_reply;
    auto read = host.call("tool_use_read_session", {{"workspaceRoot", home.path()}, {"sessionId", "s1"}});
    const std::string recorded = read.value("ok", "");
    EXPECT_NE(recorded.find(dump_compact(*parse_json(payload))), std::string::npos) << recorded;
}

}  // namespace
}  // namespace kelto
