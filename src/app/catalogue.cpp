/*
 * Holds a fixed, human-readable list of the native commands, sorted into labelled groups, and
 * turns it into a JSON catalogue record. `capability_catalog` walks `kGroups` in declaration order
 * and copies every group and entry into nested arrays. It adds the runtime name and the LSP
 * runtime image from the configuration. `native_capabilities_catalog` is the command body that
 * returns this record to a caller. The list is its own data: nothing in this file compares it with
 * the command table, so adding a command elsewhere does not change the catalogue.
 */
#include "app/commands.h"
#include "app/config.h"

namespace kelto {
namespace {

// One catalogue line: the command name as callers send it and a short text shown beside it.
struct Entry {
    const char* command;
    const char* description;
};

// A titled section of the catalogue; `id` is a short machine key, `label` the heading text, and
// `entries` keep their listed order.
struct Group {
    const char* id;
    const char* label;
    std::vector<Entry> entries;
};

// Read only by `capability_catalog`, which keeps both the group order and the entry order written
// here.
const std::vector<Group> kGroups = {
    {"pty", "Interactive PTY", {
        {"pty_open", "Open a native interactive terminal session"},
        {"pty_write", "Write bytes to an open PTY session"},
        {"pty_resize", "Resize an open PTY session"},
        {"pty_close", "Close and clean up a PTY session"},
    }},
    {"shell", "Agent Shell", {
        {"shell_run_command", "Run a bounded one-shot shell command"},
        {"shell_session_open", "Open a persistent cwd-tracking shell session"},
        {"shell_session_run", "Run a command in a persistent shell session"},
        {"shell_session_close", "Close a persistent shell session"},
        {"shell_bg_spawn", "Start a long-running background process"},
        {"shell_bg_logs", "Read buffered background process logs"},
        {"shell_bg_kill", "Terminate a background process"},
        {"shell_bg_list", "List tracked background processes"},
    }},
    {"filesystem", "Filesystem", {
        {"list_subdirs", "List immediate subdirectories for navigation"},
        {"fs_read_dir", "Read directory entries with metadata"},
        {"fs_read_file", "Read text files with binary and size guards"},
        {"fs_write_file", "Atomically write a text file"},
        {"fs_stat", "Read file metadata"},
        {"fs_create_file", "Create an empty file"},
        {"fs_create_dir", "Create a directory tree"},
        {"fs_rename", "Rename or move a file path"},
        {"fs_delete", "Delete files or directories"},
        {"fs_search", "Search workspace paths"},
        {"fs_grep", "Search file contents with regex"},
        {"fs_glob", "Find files by glob"},
    }},
    {"secrets", "Secrets", {
        {"secrets_get", "Read a stored secret"},
        {"secrets_set", "Store a secret"},
        {"secrets_delete", "Delete a stored secret"},
        {"secrets_get_all", "Batch-read stored secrets"},
    }},
    {"providers", "Providers", {
        {"providers_catalog", "Return supported provider metadata"},
        {"providers_key_status", "Check local provider key presence"},
        {"provider_list_models", "List provider models through native HTTP"},
    }},
    {"network", "Network", {
        {"http_ping", "Probe an HTTP endpoint and return its status"},
    }},
    {"lsp-runtime", "Language Server Protocol Runtime", {
        {"lsp_runtime_spec", "Describe the Docker-backed LSP runtime contract"},
        {"lsp_runtime_status", "Check Docker and local LSP runtime image status"},
        {"lsp_runtime_pull", "Run docker pull for the LSP runtime image"},
        {"lsp_runtime_ensure", "Pull the LSP runtime image when missing"},
        {"lsp_runtime_run_command", "Build a docker run command for an LSP server"},
    }},
    {"tool-use", "Tool Use Recorder", {
        {"tool_use_record", "Append a JSONL tool-use record under .github/java-upgrade/hooks/<session>.json"},
        {"tool_use_list_sessions", "List recorded session ids in the workspace hooks directory"},
        {"tool_use_read_session", "Read the JSONL records for a recorded session"},
        {"tool_use_purge_session", "Delete the JSONL records for a recorded session"},
    }},
    {"gitea", "Gitea", {
        {"gitea_test_auth", "Verify a Gitea token by calling /api/v1/user"},
        {"gitea_list_repos", "List the most recently updated Gitea repositories"},
        {"gitea_repo_info", "Fetch metadata for a single Gitea repository"},
        {"gitea_list_branches", "List branches for a Gitea repository"},
        {"gitea_list_tags", "List tags for a Gitea repository"},
    }},
};

}  // namespace

// Builds the result from the inside out: each group's entries become an array of {command,
// description} objects, and that array is stored under "capabilities" beside the group's id and
// label. For the first group this gives {"id":"pty","label":"Interactive
// PTY","capabilities":[{"command":"pty_open",…},…]}. The groups array then sits under "groups"
// next to "runtime" and "lsp_runtime_image".
Json capability_catalog() {
    Json groups = Json::array();
    for (const auto& g : kGroups) {
        Json entries = Json::array();
        for (const auto& e : g.entries) {
            Json entry = Json::object();
            entry["command"] = e.command;
            entry["description"] = e.description;
            // Moves the finished object into the array, so the loop copies no object a second
            // time.
            entries.push_back(std::move(entry));
        }
        Json group = Json::object();
        group["id"] = g.id;
        group["label"] = g.label;
        group["capabilities"] = std::move(entries);
        groups.push_back(std::move(group));
    }
    Json catalog = Json::object();
    catalog["runtime"] = "app-native";
    catalog["lsp_runtime_image"] = config::kLspRuntimeImage;
    catalog["groups"] = std::move(groups);
    return catalog;
}

// Ignores the invocation entirely; the answer is built from static data on each call.
Answer native_capabilities_catalog(Invocation&) { return capability_catalog(); }

}  // namespace kelto
