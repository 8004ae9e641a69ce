/*
 * Helpers behind the shell session tests: they reduce a shell name or path to a bare label, write
 * start-up and exit files that print into a throw-away home, predict what those files print, ready
 * the fish folders before the host starts, and gather replies stamped with their arrival time.
 * shell_label is what every other helper branches on, so "/bin/sh" and "sh" are handled alike.
 * write_noisy_rc_files and logout_noise must stay in step, since one predicts the text that the
 * files written by the other print at exit.
 */
#include "shell_support.h"

#include <filesystem>
#include <fstream>
#include <set>

namespace kelto::testing {

// Only the last path component is kept, so "/bin/sh" gives "sh" and a bare "bash" stays "bash".
std::string shell_label(const std::string& name) { return std::filesystem::path(name).filename().string(); }

std::string logout_noise(const std::string& shell) {
    std::string s = shell_label(shell);
    // dash reads no file at exit, and zsh none when it runs a command string.
    return s == "bash" || s == "fish" ? "logout-noise\n" : "";
}

void write_file(const std::string& path, const std::string& bytes) {
    // Parent folders are made first so that nested files such as fish's config can be written into
    // an empty home.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

void write_noisy_rc_files(const std::string& home, const std::string& shell) {
    std::string s = shell_label(shell);
    if (s == "sh") {
        write_file(home + "/.profile", "echo rc-noise\n");
    } else if (s == "bash") {
        write_file(home + "/.bash_profile", "echo rc-noise\n");
        write_file(home + "/.bash_logout", "echo logout-noise\n");
    } else if (s == "zsh") {
        write_file(home + "/.zprofile", "echo rc-noise\n");
    } else {
        // The fish_exit handler prints the exit noise that logout_noise predicts for fish.
        write_file(home + "/.config/fish/config.fish",
                   "echo rc-noise\nfunction kelto_test_bye --on-event fish_exit\n    echo logout-noise\nend\n");
    }
}

HostOptions shell_run_host(const std::string& home, const std::string& shell) {
    // fish makes these at its first start; several fish starting at once
    // in a new home folder race for them and complain on stderr.
    std::filesystem::create_directories(home + "/.config/fish");
    std::filesystem::create_directories(home + "/.local/share/fish");
    return shell_host(home, shell_path(shell));
}

std::string pid_expr(const std::string& shell) { return shell_label(shell) == "fish" ? "$fish_pid" : "$$"; }

std::map<int, Timed> collect(HostClient& host, const std::vector<int>& ids, std::chrono::steady_clock::time_point since,
                             std::chrono::milliseconds timeout) {
    // The ids go into a set, so a repeated id is waited for only once and the loop ends when each
    // distinct id has a reply.
    std::set<int> wanted(ids.begin(), ids.end());
    std::map<int, Timed> got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < wanted.size()) {
        // The time left is worked out afresh on each pass, so all the replies share one deadline
        // rather than each getting the full timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = host.wait_for(
            [&](const SortedJson& j) { return j.contains("id") && wanted.count(j["id"].get<int>()) != 0; }, left);
        if (!line) break;
        // Elapsed time runs from `since`, which the caller can take before sending, not from the
        // start of this call.
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        // A second reply with the same id overwrites the first, so the count only grows on a new
        // id.
        got[(*line)["id"].get<int>()] = {*line, elapsed};
    }
    return got;
}

}  // namespace kelto::testing
