// Build information and the capability catalogue, byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "app/command_table.h"
#include "app/commands.h"

namespace kelto {
namespace {

// The compact dump must match this pattern as a whole: keys in exactly this order, a
// twelve-character lowercase hex commit hash, a release or debug profile, and a target ending in
// -unknown-linux-gnu.
TEST(About, KeysInOrderAndShaIsTwelveHexDigits) {
    std::string text = dump_compact(about_info());
    // The custom re delimiter is needed because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    std::regex shape(
        R"re(^\{"name":"Kelto Desk","version":"0\.6\.1","identifier":"com\.kelto\.kelto","gitSha":"[0-9a-f]{12}","buildProfile":"(release|debug)","target":"[a-z0-9_]+-unknown-linux-gnu","releaseChannel":"stable"\}$)re");
    // On failure the actual text is printed.
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// Compares the compact dump character for character, so group order, key order and every
// description are fixed; any change to the catalogue must be mirrored here.
TEST(Catalogue, GoldenBytes) {
    // Adjacent raw literals join into one string: one literal per group, with the enclosing object
    // split across the first and the last.
    const std::string expected =
        R"({"runtime":"app-native","lsp_runtime_image":"keltons/lsp-runtime:latest","groups":[)"
        R"({"id":"pty","label":"Interactive PTY","capabilities":[{"command":"pty_open","description":"Open a native interactive terminal session"},{"command":"pty_write","description":"Write bytes to an open PTY session"},{"command":"pty_resize","description":"Resize an open PTY session"},{"command":"pty_close","description":"Close and clean up a PTY session"}]},)"
        R"({"id":"shell","label":"Agent Shell","capabilities":[{"command":"shell_run_command","description":"Run a bounded one-shot shell command"},{"command":"shell_session_open","description":"Open a persistent cwd-tracking shell session"},{"command":"shell_session_run","description":"Run a command in a persistent shell session"},{"command":"shell_session_close","description":"Close a persistent shell session"},{"command":"shell_bg_spawn","description":"Start a long-running background process"},{"command":"shell_bg_logs","description":"Read buffered background process logs"},{"command":"shell_bg_kill","description":"Terminate a background process"},{"command":"shell_bg_list","description":"List tracked background processes"}]},)"
        R"({"id":"filesystem","label":"Filesystem","capabilities":[{"command":"list_subdirs","description":"List immediate subdirectories for navigation"},{"command":"fs_read_dir","description":"Read directory entries with metadata"},{"command":"fs_read_file","description":"Read text files with binary and size guards"},{"command":"fs_write_file","description":"Atomically write a text file"},{"command":"fs_stat","description":"Read file metadata"},{"command":"fs_create_file","description":"Create an empty file"},{"command":"fs_create_dir","description":"Create a directory tree"},{"command":"fs_rename","description":"Rename or move a file path"},{"command":"fs_delete","description":"Delete files or directories"},{"command":"fs_search","description":"Search workspace paths"},{"command":"fs_grep","description":"Search file contents with regex"},{"command":"fs_glob","description":"Find files by glob"}]},)"
        R"({"id":"secrets","label":"Secrets","capabilities":[{"command":"secrets_get","description":"Read a stored secret"},{"command":"secrets_set","description":"Store a secret"},{"command":"secrets_delete","description":"Delete a stored secret"},{"command":"secrets_get_all","description":"Batch-read stored secrets"}]},)"
        R"({"id":"providers","label":"Providers","capabilities":[{"command":"providers_catalog","description":"Return supported provider metadata"},{"command":"providers_key_status","description":"Check local provider key presence"},{"command":"provider_list_models","description":"List provider models through native HTTP"}]},)"
        R"({"id":"network","label":"Network","capabilities":[{"command":"http_ping","description":"Probe an HTTP endpoint and return its status"}]},)"
        R"({"id":"lsp-runtime","label":"Language Server Protocol Runtime","capabilities":[{"command":"lsp_runtime_spec","description":"Describe the Docker-backed LSP runtime contract"},{"command":"lsp_runtime_status","description":"Check Docker and local LSP runtime image status"},{"command":"lsp_runtime_pull","description":"Run docker pull for the LSP runtime image"},{"command":"lsp_runtime_ensure","description":"Pull the LSP runtime image when missing"},{"command":"lsp_runtime_run_command","description":"Build a docker run command for an LSP server"}]},)"
        R"({"id":"tool-use","label":"Tool Use Recorder","capabilities":[{"command":"tool_use_record","description":"Append a JSONL tool-use record under .github/java-upgrade/hooks/<session>.json"},{"command":"tool_use_list_sessions","description":"List recorded session ids in the workspace hooks directory"},{"command":"tool_use_read_session","description":"Read the JSONL records for a recorded session"},{"command":"tool_use_purge_session","description":"Delete the JSONL records for a recorded session"}]},)"
        R"({"id":"gitea","label":"Gitea","capabilities":[{"command":"gitea_test_auth","description":"Verify a Gitea token by calling /api/v1/user"},{"command":"gitea_list_repos","description":"List the most recently updated Gitea repositories"},{"command":"gitea_repo_info","description":"Fetch metadata for a single Gitea repository"},{"command":"gitea_list_branches","description":"List branches for a Gitea repository"},{"command":"gitea_list_tags","description":"List tags for a Gitea repository"}]}]})";
    EXPECT_EQ(dump_compact(capability_catalog()), expected);
}

// Each catalogue command must resolve through find_command.
TEST(Catalogue, EveryCommandIsInTheTableAndSeventeenAreNot) {
    Json catalog = capability_catalog();
    std::size_t entries = 0;
    for (const auto& group : catalog["groups"]) {
        for (const auto& entry : group["capabilities"]) {
            ++entries;
            EXPECT_NE(find_command(entry["command"].get<std::string>()), nullptr) << entry["command"];
        }
    }
    // 46 is the sum of the group sizes: 4 + 8 + 12 + 4 + 3 + 1 + 5 + 4 + 5.
    EXPECT_EQ(entries, 46u);
    // The table holds 17 commands beyond the catalogue, among them app_about and hf_inference,
    // which the argument tests use; 63 - 46 = 17.
    EXPECT_EQ(command_table().size() - entries, 17u);
}

}  // namespace
}  // namespace kelto
