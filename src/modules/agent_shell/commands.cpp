/*
 * Bodies for the shell commands: one-shot runs, sessions kept by id and background jobs kept by
 * handle. Ids and handles come from atomic counters in ShellState, and each table is guarded by a
 * shared mutex. Lookups copy the shared pointer under a read lock, so an entry outlives its lock
 * and even its row. Commands that wait on a process hand that work to answer_from_worker and
 * return Answer::later. The rest answer at once.
 */
#include "modules/agent_shell/commands.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/text.h"
#include "modules/agent_shell/background.h"
#include "modules/agent_shell/runner.h"
#include "modules/agent_shell/sessions.h"
#include "modules/agent_shell/state.h"
#include "platform/dirs/dirs.h"

namespace kelto::agent_shell {

namespace {

// The one rejection text used for a cwd that fails is_directory.
Error not_a_directory(const std::string& cwd) { return fail("cwd is not a directory: " + cwd); }

// The entry of `key` under the table's read lock, shared; null when there is none.
template <class T>
std::shared_ptr<T> find_shared(std::shared_mutex& mutex, const std::map<std::uint32_t, std::shared_ptr<T>>& table,
                               std::uint64_t key) {
    std::shared_lock lock(mutex);
    // The argument number is cast to the table's 32-bit key, keeping its low 32 bits.
    auto it = table.find(static_cast<std::uint32_t>(key));
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

// Arguments are checked on the calling thread, so an empty command or a bad cwd is rejected before
// any worker starts.
Answer shell_run_command(Invocation& inv) {
    std::string command(trim_white_space(inv.args().str("command")));
    if (command.empty()) return fail("empty command");
    auto cwd = inv.args().opt_str("cwd");
    // An empty cwd is treated as absent here.
    if (cwd && cwd->empty()) cwd.reset();
    if (cwd && !is_directory(*cwd)) return not_a_directory(*cwd);
    auto timeout = run_timeout(inv.args().opt_num("timeoutSecs"));
    // Everything is captured by value, because the lambda runs on another thread after this body
    // has returned.
    answer_from_worker(inv.defer(), [command = std::move(command), cwd = std::move(cwd), timeout]() -> Result<Json> {
        auto result = run_with_timeout(one_shot_command(command), cwd, timeout);
        if (!result) return std::move(result).take_error();
        return run_result_json(*result);
    });
    return Answer::later();
}

// With no cwd, or an empty one, the session starts in the home directory, or "/" when that is
// unknown. fetch_add gives concurrent opens distinct ids.
Answer shell_session_open(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    std::string dir;
    if (auto cwd = inv.args().opt_str("cwd"); cwd && !cwd->empty()) {
        if (!is_directory(*cwd)) return not_a_directory(*cwd);
        dir = *cwd;
    } else {
        auto home = dirs::home_dir();
        dir = home ? home->string() : "/";
    }
    auto session = std::make_shared<ShellSession>(std::move(dir));
    std::uint32_t id = state.next_session_id.fetch_add(1);
    {
        std::unique_lock lock(state.sessions_mutex);
        state.sessions.emplace(id, std::move(session));
    }
    return Json(id);
}

Answer shell_session_run(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    // The session is shared with the worker, so closing it mid-run keeps the object alive until
    // the run ends.
    auto session = find_shared(state.sessions_mutex, state.sessions, inv.args().num("id"));
    if (!session) return fail("no shell session");
    auto timeout = run_timeout(inv.args().opt_num("timeoutSecs"));
    // Unlike a one-shot run, the command is neither trimmed nor checked here, and cwd is passed as
    // given.
    answer_from_worker(inv.defer(), [session, command = inv.args().str("command"), cwd = inv.args().opt_str("cwd"),
                                     timeout]() -> Result<Json> {
        auto result = session_run(*session, command, cwd, timeout);
        if (!result) return std::move(result).take_error();
        return session_result_json(*result);
    });
    return Answer::later();
}

// An unknown id also answers null, so a close can be repeated.
Answer shell_session_close(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    std::shared_ptr<ShellSession> removed;  // released after the lock
    {
        std::unique_lock lock(state.sessions_mutex);
        auto it = state.sessions.find(static_cast<std::uint32_t>(inv.args().num("id")));
        if (it != state.sessions.end()) {
            removed = std::move(it->second);
            state.sessions.erase(it);
        }
    }
    return Json(nullptr);
}

Answer shell_bg_spawn(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    std::string command(trim_white_space(inv.args().str("command")));
    if (command.empty()) return fail("empty command");
    auto cwd = inv.args().opt_str("cwd");
    // An empty cwd is not cleared here, so it is rejected as not a directory.
    if (cwd && !is_directory(*cwd)) return not_a_directory(*cwd);
    // Runs on the calling thread, since starting a job spawns it and returns without waiting for
    // it.
    auto job = start_background_job(command, cwd);
    if (!job) return std::move(job).take_error();
    // A handle is taken only after a successful start, so failed starts use none.
    std::uint32_t handle = state.next_job_handle.fetch_add(1);
    {
        std::unique_lock lock(state.jobs_mutex);
        state.jobs.emplace(handle, std::move(*job));
    }
    return Json(handle);
}

Answer shell_bg_logs(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    auto job = find_shared(state.jobs_mutex, state.jobs, inv.args().num("handle"));
    if (!job) return fail("no background handle");
    return background_logs_json(*job, inv.args().opt_num("sinceOffset"));
}

// The job stays in the table after the kill, so its logs and exit code remain readable. An unknown
// handle answers null.
Answer shell_bg_kill(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    std::shared_lock lock(state.jobs_mutex);
    auto it = state.jobs.find(static_cast<std::uint32_t>(inv.args().num("handle")));
    if (it != state.jobs.end()) kill_background_job(*it->second);
    return Json(nullptr);
}

Answer shell_bg_list(Invocation& inv) {
    auto& state = inv.state<ShellState>();
    Json list = Json::array();
    {
        std::shared_lock lock(state.jobs_mutex);
        for (const auto& [handle, job] : state.jobs) list.push_back(background_info_json(handle, *job));
    }
    // The table is ordered by handle already.
    return list;
}

}  // namespace kelto::agent_shell
