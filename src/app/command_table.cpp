/*
 * Declares every command the dispatcher can run as one static table of `CommandSpec` records and
 * offers two ways to read it: the whole table as a span, or a single spec looked up by exact name.
 * Each record gives the command's name, its arguments in the order the body takes them, where it
 * runs (`main` or `task`), whether pages may call it, and the body function from its module.
 * Argument specs come from small helpers that fix three things: required or optional, the type,
 * and, for paths, working folders and command lines, a `Names` tag. In the table, the calls that
 * reach the network (gitea, hf, supabase, http_ping, the provider model lists) and the secrets
 * calls are marked `task`, and so are the long shell runs. The name index is built lazily on the
 * first lookup.
 */
#include "app/command_table.h"

#include "app/commands.h"
#include "core/dispatcher.h"
#include "modules/cloud/commands.h"
#include "modules/fs/commands.h"
#include "modules/gitea/commands.h"
#include "modules/huggingface/commands.h"
#include "modules/lsp/commands.h"
#include "modules/net/commands.h"
#include "modules/providers/commands.h"
#include "modules/pty/commands.h"
#include "modules/secrets/commands.h"
#include "modules/agent_shell/commands.h"
#include "modules/supabase/commands.h"
#include "modules/tool_use/commands.h"

namespace kelto {
namespace {

using T = ArgType;
// Short aliases so each table row stays on one line; `main` and `task` are the two `Runs` values
// used.
constexpr Runs main = Runs::main;
constexpr Runs task = Runs::task;
// Named booleans for the page flag, so a row reads `page` or `native` instead of a bare true or
// false.
constexpr bool page = true;
constexpr bool native = false;

// A required argument: the third field false means the caller must supply it.
ArgSpec req(std::string_view key, ArgType type) { return {key, type, false}; }
// The same as `req` but with the optional flag set, so the caller may leave the argument out.
ArgSpec opt(std::string_view key, ArgType type) { return {key, type, true}; }
// Texts the system is given as a path, a working folder or a command line.
ArgSpec path(std::string_view key) { return {key, T::string, false, Names::path}; }
// An optional string tagged `Names::path`, for arguments such as the LSP workspace.
ArgSpec opt_path(std::string_view key) { return {key, T::string, true, Names::path}; }
// An optional string tagged `Names::cwd`; used for the working folder of the PTY and shell
// commands.
ArgSpec opt_cwd(std::string_view key) { return {key, T::string, true, Names::cwd}; }
// A required string tagged `Names::command`, used for the command line given to the shell
// commands.
ArgSpec command(std::string_view key) { return {key, T::string, false, Names::command}; }

// name, arguments in the order they are taken, runs, called by the pages, body
const std::vector<CommandSpec> kCommands = {
    {"fs_stat", {path("path")}, main, native, fs::fs_stat},
    {"fs_read_dir", {path("path")}, main, page, fs::fs_read_dir},
    {"list_subdirs", {path("path")}, main, native, fs::list_subdirs},
    {"fs_read_file", {path("path")}, main, page, fs::fs_read_file},
    {"fs_write_file", {path("path"), req("content", T::string)}, main, native, fs::fs_write_file},
    {"fs_create_file", {path("path")}, main, native, fs::fs_create_file},
    {"fs_create_dir", {path("path")}, main, native, fs::fs_create_dir},
    {"fs_rename", {path("from"), path("to")}, main, native, fs::fs_rename},
    {"fs_delete", {path("path")}, main, native, fs::fs_delete},
    {"fs_search", {path("root"), req("query", T::string), opt("limit", T::u64)}, main, native, fs::fs_search},
    {"fs_glob", {req("pattern", T::string), path("root"), opt("maxResults", T::u64)}, main, native, fs::fs_glob},
    {"fs_grep", {req("pattern", T::string), path("root"), opt("glob", T::string_list), opt("caseInsensitive", T::boolean), opt("maxResults", T::u64)}, main, native, fs::fs_grep},
    {"keltocloud_workspaces", {}, main, native, cloud::keltocloud_workspaces},
    {"keltocloud_recents_list", {}, main, native, cloud::keltocloud_recents_list},
    {"keltocloud_recents_push", {path("path")}, main, native, cloud::keltocloud_recents_push},
    {"keltocloud_recents_clear", {}, main, native, cloud::keltocloud_recents_clear},
    {"tool_use_record", {path("workspaceRoot"), req("sessionId", T::string), req("toolName", T::string), opt("payload", T::json)}, main, native, tool_use::tool_use_record},
    {"tool_use_list_sessions", {path("workspaceRoot")}, main, native, tool_use::tool_use_list_sessions},
    {"tool_use_read_session", {path("workspaceRoot"), req("sessionId", T::string)}, main, native, tool_use::tool_use_read_session},
    {"tool_use_purge_session", {path("workspaceRoot"), req("sessionId", T::string)}, main, native, tool_use::tool_use_purge_session},
    {"lsp_runtime_spec", {}, main, native, lsp::lsp_runtime_spec},
    {"lsp_runtime_status", {}, main, native, lsp::lsp_runtime_status},
    {"lsp_runtime_pull", {}, task, native, lsp::lsp_runtime_pull},
    {"lsp_runtime_ensure", {}, task, native, lsp::lsp_runtime_ensure},
    {"lsp_runtime_run_command", {opt_path("workspace"), opt("runtimeArgs", T::string_list)}, main, native, lsp::lsp_runtime_run_command},
    {"pty_open", {req("cols", T::u16), req("rows", T::u16), opt_cwd("cwd"), req("onEvent", T::channel)}, main, page, pty::pty_open},
    {"pty_write", {req("id", T::u32), req("data", T::string)}, main, page, pty::pty_write},
    {"pty_resize", {req("id", T::u32), req("cols", T::u16), req("rows", T::u16)}, main, page, pty::pty_resize},
    {"pty_close", {req("id", T::u32)}, main, page, pty::pty_close},
    {"shell_run_command", {command("command"), opt_cwd("cwd"), opt("timeoutSecs", T::u64)}, task, native, agent_shell::shell_run_command},
    {"shell_session_open", {opt_cwd("cwd")}, main, native, agent_shell::shell_session_open},
    {"shell_session_run", {req("id", T::u32), command("command"), opt_cwd("cwd"), opt("timeoutSecs", T::u64)}, task, native, agent_shell::shell_session_run},
    {"shell_session_close", {req("id", T::u32)}, main, native, agent_shell::shell_session_close},
    {"shell_bg_spawn", {command("command"), opt_cwd("cwd")}, main, native, agent_shell::shell_bg_spawn},
    {"shell_bg_logs", {req("handle", T::u32), opt("sinceOffset", T::u64)}, main, native, agent_shell::shell_bg_logs},
    {"shell_bg_kill", {req("handle", T::u32)}, main, native, agent_shell::shell_bg_kill},
    {"shell_bg_list", {}, main, native, agent_shell::shell_bg_list},
    {"providers_catalog", {}, main, page, providers::providers_catalog},
    {"providers_key_status", {opt("service", T::string)}, task, page, providers::providers_key_status},
    {"provider_list_models", {req("providerId", T::string), opt("baseUrl", T::string), opt("agentModelId", T::string), opt("service", T::string)}, task, page, providers::provider_list_models},
    {"providers_test_all", {opt("service", T::string), opt("baseUrls", T::string_map)}, task, page, providers::providers_test_all},
    {"secrets_get", {req("service", T::string), req("account", T::string)}, task, page, secrets::secrets_get},
    {"secrets_get_all", {req("service", T::string), req("accounts", T::string_list)}, task, native, secrets::secrets_get_all},
    {"secrets_set", {req("service", T::string), req("account", T::string), req("password", T::string)}, task, page, secrets::secrets_set},
    {"secrets_delete", {req("service", T::string), req("account", T::string)}, task, page, secrets::secrets_delete},
    {"secrets_import_from_env", {opt("service", T::string), opt("overwrite", T::boolean)}, task, page, providers::secrets_import_from_env},
    {"gitea_test_auth", {req("baseUrl", T::string), req("token", T::string)}, task, native, gitea::gitea_test_auth},
    {"gitea_list_repos", {req("baseUrl", T::string), req("token", T::string), opt("limit", T::u32)}, task, native, gitea::gitea_list_repos},
    {"gitea_repo_info", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string)}, task, native, gitea::gitea_repo_info},
    {"gitea_list_branches", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string)}, task, native, gitea::gitea_list_branches},
    {"gitea_list_tags", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string)}, task, native, gitea::gitea_list_tags},
    {"gitea_list_releases", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string), opt("limit", T::u32)}, task, native, gitea::gitea_list_releases},
    {"gitea_list_commits", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string), opt("sha", T::string), opt("limit", T::u32)}, task, native, gitea::gitea_list_commits},
    {"gitea_list_packages", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), opt("packageType", T::string)}, task, native, gitea::gitea_list_packages},
    {"gitea_create_issue", {req("baseUrl", T::string), req("token", T::string), req("owner", T::string), req("repo", T::string), req("title", T::string), opt("body", T::string)}, task, native, gitea::gitea_create_issue},
    {"hf_inference", {req("token", T::string), req("model", T::string), req("payload", T::json)}, task, native, huggingface::hf_inference},
    {"hf_status", {opt("token", T::string)}, task, native, huggingface::hf_status},
    {"supabase_rpc", {req("baseUrl", T::string), req("apiKey", T::string), req("functionName", T::string), opt("payload", T::json)}, task, native, supabase::supabase_rpc},
    {"supabase_table", {req("baseUrl", T::string), req("apiKey", T::string), req("table", T::string), opt("query", T::string)}, task, native, supabase::supabase_table},
    {"http_ping", {req("url", T::string)}, task, native, net::http_ping},
    {"app_about", {}, main, page, app_about},
    {"native_capabilities_catalog", {}, main, page, native_capabilities_catalog},
    {"open_settings_window", {opt("tab", T::string)}, task, page, open_settings_window},
};

}  // namespace

// A view over the static vector; it stays valid for the whole program because `kCommands` is never
// changed after start-up.
std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    // Built once, on the first lookup, from the full table; function-local static initialisation
    // makes that first build happen on one thread only. The heap object is never deleted, so its
    // index stays usable for as long as the process runs.
    static const auto* index = new CommandIndex(kCommands);
    // Returns null for names not in the table; the comparison is byte for byte, so "FS_STAT" does
    // not match "fs_stat".
    return index->find(name);
}

}  // namespace kelto
