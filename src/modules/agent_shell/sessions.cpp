#include "modules/agent_shell/sessions.h"

#include "common/text.h"

namespace kelto::agent_shell {

std::string cwd_sentinel_script(std::string_view command, bool fish) {
    std::string script;
    if (fish) {
        script += "eval " + fish_quote(command) + "\n";
        script += "set __kelto_rc $status\n";
        script += "printf '\\n%s%s\\n' '" + std::string(kCwdMarker) + "' (pwd)\n";
    } else {
        script += std::string(command) + "\n";
        script += "__kelto_rc=$?\n";
        script += "printf '\\n%s%s\\n' '" + std::string(kCwdMarker) + "' \"$(pwd)\"\n";
    }
    script += "exit $__kelto_rc\n";
    return script;
}

std::optional<MarkerSplit> split_at_marker(std::string_view text) {
    auto at = text.rfind(kCwdMarker);
    if (at == std::string_view::npos) return std::nullopt;
    MarkerSplit split;
    std::string_view before = text.substr(0, at);
    while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
    split.stdout_text = std::string(before);
    std::string_view after = text.substr(at + kCwdMarker.size());
    if (auto lf = after.find('\n'); lf != std::string_view::npos) {
        after = after.substr(0, lf);
        if (!after.empty() && after.back() == '\r') after.remove_suffix(1);
    }
    split.dir = std::string(trim_white_space(after));
    return split;
}

Json session_result_json(const SessionRunResult& result) {
    Json out = run_result_json(result.run);
    out["cwd_after"] = result.cwd_after;
    return out;
}

Result<SessionRunResult> session_run(ShellSession& session, std::string_view command,
                                     const std::optional<std::string>& cwd, std::chrono::seconds timeout) {
    std::string_view trimmed = trim_white_space(command);
    if (trimmed.empty()) return fail("empty command");
    if (session.fresh.load() && cwd && !cwd->empty() && is_directory(*cwd)) session.move_to(*cwd);
    std::string dir = session.current_cwd();

    RunShell shell = run_shell();
    auto run = run_with_timeout(shell_command(cwd_sentinel_script(trimmed, shell.fish), shell), dir, timeout);
    if (!run) return std::move(run).take_error();
    session.fresh.store(false);

    SessionRunResult result{std::move(*run), {}};
    if (auto split = split_at_marker(result.run.stdout_text)) {
        result.run.stdout_text = std::move(split->stdout_text);
        if (!split->dir.empty() && is_directory(split->dir)) session.move_to(std::move(split->dir));
    }
    result.cwd_after = session.current_cwd();
    return result;
}

}  // namespace kelto::agent_shell
