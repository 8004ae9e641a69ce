// Argument taking: every rejection form, in the wording pages see.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "core/dispatcher.h"

namespace kelto {
namespace {

// One table row: a command, its arguments as JSON text, and the exact rejection message expected.
struct Case {
    const char* command;
    const char* args;  // JSON text
    const char* expected;  // rejection text, or "" for accepted
};

// Parameterised fixture; each Case below runs RejectsOrAccepts once.
class ArgumentsTest : public ::testing::TestWithParam<Case> {};

// A channel opener whose open returns nullptr for every id, so argument taking runs without live
// channels.
class NoChannels : public ChannelOpener {
public:
    std::shared_ptr<Channel> open(std::uint32_t) override { return nullptr; }
};

// Builds a call from the row and runs take_arguments; an accepted row needs only ok(), while a
// rejected one needs the exact error text.
TEST_P(ArgumentsTest, RejectsOrAccepts) {
    const Case& c = GetParam();
    const CommandSpec* spec = find_command(c.command);
    // ASSERT ends the row before *spec is dereferenced for an unknown command.
    ASSERT_NE(spec, nullptr);
    CommandCall call;
    call.name = c.command;
    // The row's JSON must parse, because the result is dereferenced without a check.
    call.payload = *parse_call_json(c.args);
    call.channels = std::make_shared<NoChannels>();
    auto args = take_arguments(*spec, call);
    if (std::string(c.expected).empty()) {
        EXPECT_TRUE(args.ok()) << args.error();
    } else {
        // ASSERT, so error() is read only on a failed result.
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error(), c.expected);
    }
}

// Rows cover each JSON kind sent where a string or an integer is wanted; u16, u32 and u64 ranges
// at and past their ends; floats refused as integers even when whole (1e2 prints as 100.0); null
// for optional keys; element and value types inside arrays and maps; the channel string format;
// extra keys; a top-level array, treated as having no keys; and NUL bytes. shell_bg_spawn reports
// the command's type before the cwd's NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsTest,
    ::testing::Values(
        Case{"fs_stat", "{}", "invalid args `path` for command `fs_stat`: command fs_stat missing required key path"},
        Case{"fs_stat", R"({"path":null})", "invalid args `path` for command `fs_stat`: invalid type: null, expected a string"},
        Case{"fs_stat", R"({"path":true})", "invalid args `path` for command `fs_stat`: invalid type: boolean `true`, expected a string"},
        Case{"fs_stat", R"({"path":7})", "invalid args `path` for command `fs_stat`: invalid type: integer `7`, expected a string"},
        Case{"fs_stat", R"({"path":-7})", "invalid args `path` for command `fs_stat`: invalid type: integer `-7`, expected a string"},
        Case{"fs_stat", R"({"path":[]})", "invalid args `path` for command `fs_stat`: invalid type: sequence, expected a string"},
        Case{"fs_stat", R"({"path":{}})", "invalid args `path` for command `fs_stat`: invalid type: map, expected a string"},
        Case{"fs_stat", R"({"path":"/tmp","extra":1})", ""},
        Case{"fs_stat", "[]", "invalid args `path` for command `fs_stat`: command fs_stat missing required key path"},
        Case{"pty_resize", R"({"id":1,"cols":70000,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":-1,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":1.5,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid type: floating point `1.5`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":1e2,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid type: floating point `100.0`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":80.0,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid type: floating point `80.0`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":"80","rows":1})", "invalid args `cols` for command `pty_resize`: invalid type: string \"80\", expected u16"},
        Case{"pty_resize", R"({"id":4294967296,"cols":1,"rows":1})", "invalid args `id` for command `pty_resize`: invalid value: integer `4294967296`, expected u32"},
        Case{"pty_resize", R"({"id":4294967295,"cols":65535,"rows":0})", ""},
        // The first failing argument wins, in table order.
        Case{"pty_resize", R"({"cols":70000})", "invalid args `id` for command `pty_resize`: command pty_resize missing required key id"},
        Case{"pty_resize", R"({"id":1,"rows":-1})", "invalid args `cols` for command `pty_resize`: command pty_resize missing required key cols"},
        Case{"shell_bg_logs", R"({"handle":1,"sinceOffset":18446744073709551615})", ""},
        // Integers past every integer type keep their digits as sent; only a
        // number written with a fraction or an exponent is a floating point.
        Case{"shell_bg_logs", R"({"handle":1,"sinceOffset":18446744073709551616})", "invalid args `sinceOffset` for command `shell_bg_logs`: invalid value: integer `18446744073709551616`, expected u64"},
        Case{"fs_search", R"({"root":"/","query":"a","limit":100000000000000000000000000001})", "invalid args `limit` for command `fs_search`: invalid value: integer `100000000000000000000000000001`, expected u64"},
        Case{"fs_search", R"({"root":"/","query":"a","limit":-9223372036854775809})", "invalid args `limit` for command `fs_search`: invalid value: integer `-9223372036854775809`, expected u64"},
        Case{"fs_search", R"({"root":"/","query":"a","limit":-9223372036854775808})", "invalid args `limit` for command `fs_search`: invalid value: integer `-9223372036854775808`, expected u64"},
        Case{"fs_search", R"({"root":"/","query":"a","limit":1e20})", "invalid args `limit` for command `fs_search`: invalid type: floating point `100000000000000000000.0`, expected u64"},
        Case{"fs_search", R"({"root":"/","query":"a","limit":1e3})", "invalid args `limit` for command `fs_search`: invalid type: floating point `1000.0`, expected u64"},
        Case{"gitea_list_repos", R"({"baseUrl":"u","token":"t","limit":18446744073709551617})", "invalid args `limit` for command `gitea_list_repos`: invalid value: integer `18446744073709551617`, expected u32"},
        Case{"gitea_list_repos", R"({"baseUrl":"u","token":"t","limit":-1})", "invalid args `limit` for command `gitea_list_repos`: invalid value: integer `-1`, expected u32"},
        Case{"pty_resize", R"({"id":1,"cols":36893488147419103232,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid value: integer `36893488147419103232`, expected u16"},
        Case{"pty_resize", R"({"id":1,"cols":-36893488147419103232,"rows":1})", "invalid args `cols` for command `pty_resize`: invalid value: integer `-36893488147419103232`, expected u16"},
        Case{"fs_stat", R"({"path":18446744073709551616})", "invalid args `path` for command `fs_stat`: invalid type: integer `18446744073709551616`, expected a string"},
        Case{"fs_grep", R"({"pattern":"a","root":"/","glob":["*.c",18446744073709551616]})", "invalid args `glob` for command `fs_grep`: invalid type: integer `18446744073709551616`, expected a string"},
        Case{"fs_grep", R"({"pattern":"a","root":"/","caseInsensitive":-18446744073709551616})", "invalid args `caseInsensitive` for command `fs_grep`: invalid type: integer `-18446744073709551616`, expected a boolean"},
        Case{"shell_bg_logs", R"({"handle":1,"sinceOffset":null})", ""},
        Case{"fs_search", R"({"root":"/","query":"a","limit":null})", ""},
        Case{"fs_grep", R"({"pattern":"a","root":"/","glob":["*.c",1]})", "invalid args `glob` for command `fs_grep`: invalid type: integer `1`, expected a string"},
        Case{"fs_grep", R"({"pattern":"a","root":"/","glob":"*.c"})", "invalid args `glob` for command `fs_grep`: invalid type: string \"*.c\", expected a sequence"},
        Case{"fs_grep", R"({"pattern":"a","root":"/","caseInsensitive":1})", "invalid args `caseInsensitive` for command `fs_grep`: invalid type: integer `1`, expected a boolean"},
        Case{"providers_test_all", R"({"baseUrls":{"a":"x","b":false}})", "invalid args `baseUrls` for command `providers_test_all`: invalid type: boolean `false`, expected a string"},
        Case{"providers_test_all", R"({"baseUrls":["x"]})", "invalid args `baseUrls` for command `providers_test_all`: invalid type: sequence, expected a map"},
        Case{"providers_test_all", R"({"baseUrls":{"a":"x"}})", ""},
        Case{"hf_inference", R"({"token":"t","model":"m","payload":null})", ""},
        Case{"hf_inference", R"({"token":"t","model":"m"})", "invalid args `payload` for command `hf_inference`: command hf_inference missing required key payload"},
        Case{"tool_use_record", R"({"workspaceRoot":"w","sessionId":"s","toolName":"t"})", ""},
        Case{"fs_write_file", R"({"path":"a","content":"line\n\"q\"\\\t\r\u001b"})", ""},
        Case{"fs_write_file", R"({"path":"a","content":5,"x":"\u001b"})", "invalid args `content` for command `fs_write_file`: invalid type: integer `5`, expected a string"},
        Case{"fs_write_file", R"({"path":"a\n\"b\"\\\t\r\u001b","content":5})", "invalid args `content` for command `fs_write_file`: invalid type: integer `5`, expected a string"},
        Case{"list_subdirs", R"({"path":"a\n\"b\"\\\t\r\u001bé"})", ""},
        Case{"pty_write", R"({"id":1,"data":"a\n\"b\"\\\t\r\u001b"})", ""},
        Case{"pty_open", R"({"cols":80,"rows":24,"onEvent":"__CHANNEL__:x"})", "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
        Case{"pty_open", R"({"cols":80,"rows":24,"onEvent":"7"})", "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        Case{"pty_open", R"({"cols":80,"rows":24,"onEvent":"__CHANNEL__:4294967296"})", "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        Case{"pty_open", R"({"cols":80,"rows":24,"onEvent":7})", "invalid args `onEvent` for command `pty_open`: invalid type: integer `7`, expected a string"},
        Case{"pty_open", R"({"cols":80,"rows":24})", "invalid args `onEvent` for command `pty_open`: command pty_open missing required key onEvent"},
        Case{"pty_open", R"({"cols":80,"rows":24,"onEvent":"__CHANNEL__:3"})", ""},
        // A NUL is refused only in a text the system takes as a path, a
        // folder or a command, in table order; elsewhere it is data.
        Case{"shell_run_command", R"({"command":"true\u0000; rm -rf x","cwd":"\u0000"})", "command contained an unexpected NUL byte"},
        Case{"shell_bg_spawn", R"({"command":7,"cwd":"\u0000"})", "invalid args `command` for command `shell_bg_spawn`: invalid type: integer `7`, expected a string"},
        Case{"fs_rename", R"({"from":"a","to":"b\u0000"})", "file name contained an unexpected NUL byte"},
        Case{"fs_write_file", R"({"path":"a","content":"x\u0000y"})", ""},
        Case{"pty_write", R"({"id":1,"data":"\u0000"})", ""},
        Case{"fs_grep", R"({"pattern":"a\u0000","root":"/","glob":["\u0000"]})", ""},
        Case{"tool_use_record", R"({"workspaceRoot":"w","sessionId":"s\u0000","toolName":"t\u0000"})", ""},
        Case{"app_about", R"({"anything":[1,2]})", ""}),
    // "fs_stat_rejects_0", "pty_resize_accepts_16": the command, the outcome, the row.
    [](const ::testing::TestParamInfo<Case>& info) {
        // Many rows share a command, so the row index keeps names unique, and a non-empty expected
        // text means rejects; row 7, fs_stat with an extra key, becomes fs_stat_accepts_7.
        return std::string(info.param.command) + (*info.param.expected ? "_rejects_" : "_accepts_") +
               std::to_string(info.index);
    });

// Checks how a string argument is quoted in the error: newline, quote, backslash, tab and carriage
// return as short escapes, other control characters as a braced hex escape, and NUL as a zero
// escape.
TEST(ArgumentsQuoting, StringsAreQuotedAsTheReaderDoes) {
    const CommandSpec* spec = find_command("pty_resize");
    CommandCall call;
    call.name = "pty_resize";
    // Parsed with parse_json rather than parse_call_json, and no channel opener is set; the key id
    // gets a string, so it fails on type.
    call.payload = *parse_json(R"({"id":"a\n\"b\"\\\t\r\u001b\u007f\u0000"})");
    auto args = take_arguments(*spec, call);
    ASSERT_FALSE(args.ok());
    // Each doubled backslash in this C++ literal is a single backslash in the message.
    EXPECT_EQ(args.error(),
              "invalid args `id` for command `pty_resize`: invalid type: string \"a\\n\\\"b\\\"\\\\\\t\\r\\u{1b}\\u{7f}\\0\", expected u32");
}

// A bytes payload has no keys: fs_stat needs path and gets this dedicated message, while
// app_about, which needs no key, accepts the same payload.
TEST(ArgumentsBytes, ABytePayloadIsRejectedOnlyWhereAKeyIsNeeded) {
    CommandCall call;
    call.name = "fs_stat";
    call.payload = BytesPayload{"raw"};
    auto args = take_arguments(*find_command("fs_stat"), call);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(),
              "invalid args `path` for command `fs_stat`: command fs_stat expected a value for key path but the IPC "
              "call used a bytes payload");
    // Only the name changes; the bytes payload stays.
    call.name = "app_about";
    EXPECT_TRUE(take_arguments(*find_command("app_about"), call).ok());
}

// 63 commands in all, 36 of them run on main and 17 marked page; find_command must return each one
// as the very same entry.
TEST(CommandTable, HasSixtyThreeCommandsSplitAsSpecified) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 63u);
    int main_count = 0, page_count = 0;
    for (const auto& spec : table) {
        // The bool comparison and the page flag each add 0 or 1.
        main_count += spec.runs == Runs::main;
        page_count += spec.page;
        EXPECT_EQ(find_command(spec.name), &spec);
    }
    EXPECT_EQ(main_count, 36);
    EXPECT_EQ(page_count, 17);
    // Lookup is exact: a different case, a trailing space and an embedded NUL all miss (the
    // string_view below is given length 10 so that the NUL is kept).
    EXPECT_EQ(find_command("App_about"), nullptr);
    EXPECT_EQ(find_command("app_about "), nullptr);
    EXPECT_EQ(find_command(std::string_view("app_about\0", 10)), nullptr);
}

}  // namespace
}  // namespace kelto
