/*
 * LSP runtime commands built on docker: they describe the fixed image and run prefix, probe docker
 * and the image, pull the image, and compose the docker command line that starts the server, with
 * an optional workspace mount. Pulling and ensuring run on a blocking worker through on_worker,
 * which answers later through the deferred responder. lsp_runtime_run_command only builds the
 * argument list and returns it without starting anything.
 */
#include "modules/lsp/commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include "core/runtime.h"
#include "common/os_error.h"
#include "common/text.h"
#include "modules/lsp/image.h"
#include "modules/lsp/runtime.h"

namespace kelto::lsp {
namespace {

const std::vector<std::string> kRunPrefix = {"run", "--rm", "-i"};
constexpr std::string_view kMountPoint = "/workspace";

std::vector<std::string> pull_args() { return {"pull", std::string(kRuntimeImage)}; }

// Docker work goes to a thread of its own; the task's one result arrives on
// the responder. A worker that ends without one still answers.
Answer on_worker(Invocation& inv, std::function<Result<Json>()> work) {
    // The responder is taken before spawning so both the worker and the spawn-failure path can
    // answer through it.
    auto responder = inv.defer();
    try {
        Runtime::spawn_blocking([responder, work = std::move(work)] {
            try {
                responder->answer(work());
            } catch (...) {
                // Any exception from `work` or from answering becomes an error answer, so the
                // request always gets one.
                responder->err("receiving on a closed channel");
            }
        });
    } catch (const std::exception& e) {
        // No thread could be started: the error is answered here and `work` never runs.
        responder->err(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return Answer::later();
}

Result<Json> ensure_worker() {
    Json status = runtime_probe();
    if (!status["docker_available"].get<bool>()) {
        // The probe's own error text is preferred over the generic message.
        if (status["error"].is_string()) return fail(status["error"].get<std::string>());
        return fail("docker is not available");
    }
    Json result = Json::object();
    result["image"] = kRuntimeImage;
    // With the image already present nothing is pulled; "pull" is null and the first probe is
    // returned.
    if (status["image_present"].get<bool>()) {
        result["already_present"] = true;
        result["pull"] = nullptr;
        result["status"] = std::move(status);
        return result;
    }
    auto pull = run_docker(pull_args());
    if (!pull) return std::move(pull).take_error();
    // A docker run that started but failed gives its command error text; a failure to start it
    // returns run_docker's error above.
    if (!pull->success()) return fail(fmt::format("docker pull {} failed: {}", kRuntimeImage, command_error_text(*pull)));
    // A second probe confirms the image; a successful pull alone is not taken as proof.
    Json after = runtime_probe();
    if (!after["image_present"].get<bool>()) {
        return fail(fmt::format("docker pull {} completed, but docker image inspect did not find the image", kRuntimeImage));
    }
    result["already_present"] = false;
    result["pull"] = output_json(*pull);
    result["status"] = std::move(after);
    return result;
}

// The folder docker mounts: existing, canonical, and expressible in a -v
// specification (a ":" would split it, so another folder would be mounted).
Result<std::string> mount_source(const std::string& given) {
    struct stat st {};
    // The NUL check keeps c_str() from cutting the path short; stat follows links and must find a
    // folder.
    if (given.find('\0') != std::string::npos || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(fmt::format("workspace is not a directory: {}", display_path(given)));
    }
    // realpath resolves links and relative parts into an absolute path, and the buffer it
    // allocates is freed once copied.
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (!resolved) return fail(os_error(errno));
    std::string canonical(resolved);
    std::free(resolved);
    if (!is_valid_utf8(canonical)) {
        return fail(fmt::format("workspace path is not valid UTF-8, docker cannot mount it: {}", display_path(canonical)));
    }
    // The canonical path is checked, not the given one, because resolving links can bring in a
    // ':'.
    if (canonical.find(':') != std::string::npos) {
        return fail(fmt::format("workspace path contains \":\", docker cannot mount it: {}", canonical));
    }
    return canonical;
}

}  // namespace

Answer lsp_runtime_spec(Invocation&) {
    Json spec = Json::object();
    spec["image"] = kRuntimeImage;
    spec["source"] = fmt::format("docker pull {}", kRuntimeImage);
    spec["transport"] = "stdio over docker run -i";
    spec["pull_command"] = {"docker", "pull", kRuntimeImage};
    Json prefix = Json::array({"docker"});
    for (const auto& a : kRunPrefix) prefix.push_back(a);
    spec["default_run_prefix"] = std::move(prefix);
    spec["workspace_mount"] = kMountPoint;
    return spec;
}

Answer lsp_runtime_status(Invocation&) { return runtime_probe(); }

Answer lsp_runtime_pull(Invocation& inv) {
    return on_worker(inv, []() -> Result<Json> {
        auto pull = run_docker(pull_args());
        if (!pull) return std::move(pull).take_error();
        return output_json(*pull);
    });
}

Answer lsp_runtime_ensure(Invocation& inv) { return on_worker(inv, ensure_worker); }

Answer lsp_runtime_run_command(Invocation& inv) {
    // Order: run prefix, optional "-v source:/workspace -w /workspace", the image, then any
    // runtimeArgs, which docker passes to the container.
    std::vector<std::string> args = kRunPrefix;
    Json mount = nullptr;
    if (auto given = inv.args().opt_str("workspace")) {
        const std::string trimmed(trim_white_space(*given));
        // A blank workspace counts as none, leaving workspace_mount null.
        if (!trimmed.empty()) {
            auto source = mount_source(trimmed);
            if (!source) return std::move(source).take_error();
            std::string volume = fmt::format("{}:{}", *source, kMountPoint);
            args.insert(args.end(), {"-v", volume, "-w", std::string(kMountPoint)});
            mount = std::move(volume);
        }
    }
    args.push_back(std::string(kRuntimeImage));
    if (auto extra = inv.args().opt_list("runtimeArgs")) args.insert(args.end(), extra->begin(), extra->end());

    Json out = Json::object();
    out["program"] = "docker";
    // "args" leaves out "docker"; "command" is the full line starting with it.
    out["args"] = args;
    Json command = Json::array({"docker"});
    for (const auto& a : args) command.push_back(a);
    out["command"] = std::move(command);
    out["image"] = kRuntimeImage;
    out["workspace_mount"] = std::move(mount);
    return out;
}

}  // namespace kelto::lsp
