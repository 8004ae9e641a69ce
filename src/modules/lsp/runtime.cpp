#include "modules/lsp/runtime.h"

#include <fmt/format.h>

#include <cstdint>

#include "common/text.h"
#include "modules/lsp/image.h"
#include "platform/log/log.h"
#include "platform/process/capture.h"

namespace kelto::lsp {
namespace {

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string decoded(const std::string& bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

// The text a failed run stands for; a run cut off at the limit says so.
std::string failure_text(const DockerOutput& output) {
    if (output.timed_out) {
        return fmt::format("{} did not finish within {} s", fmt::join(output.command, " "), kStatusLimit.count());
    }
    return command_error_text(output);
}

}  // namespace

Result<DockerOutput> run_docker(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit) {
    process::Command command("docker");
    command.args = args;
    auto run = process::run_captured(std::move(command), limit);
    if (!run) {
        log::warn(kLogTarget, "failed to execute docker: {}", run.error());
        return std::move(run).take_error();
    }
    DockerOutput out;
    out.command.push_back("docker");
    out.command.insert(out.command.end(), args.begin(), args.end());
    out.stdout_text = decoded(run->out);
    out.stderr_text = decoded(run->err);
    out.exit_code = run->status.code;
    out.timed_out = run->timed_out;
    return out;
}

std::string command_error_text(const DockerOutput& output) {
    if (!output.stdout_text.empty()) return output.stdout_text;
    if (!output.stderr_text.empty()) return output.stderr_text;
    if (output.exit_code) return fmt::format("exit code Some({})", *output.exit_code);
    return "exit code None";
}

Json output_json(const DockerOutput& output) {
    Json j = Json::object();
    j["command"] = output.command;
    j["stdout"] = output.stdout_text;
    j["stderr"] = output.stderr_text;
    j["exit_code"] = output.exit_code ? Json(*output.exit_code) : Json(nullptr);
    j["success"] = output.success();
    return j;
}

Json runtime_probe() {
    Json s = Json::object();
    s["image"] = kRuntimeImage;
    s["docker_available"] = false;
    s["docker_version"] = nullptr;
    s["image_present"] = false;
    s["image_id"] = nullptr;
    s["error"] = nullptr;
    s["checked_at_ms"] = now_ms();

    auto version = run_docker({"--version"}, kStatusLimit);
    if (!version) {
        s["error"] = version.error();
        return s;
    }
    if (!version->success()) {
        s["error"] = failure_text(*version);
        return s;
    }
    s["docker_available"] = true;
    s["docker_version"] = command_error_text(*version);

    auto inspect = run_docker({"image", "inspect", std::string(kRuntimeImage), "--format", "{{.Id}}"}, kStatusLimit);
    if (!inspect) {
        s["error"] = inspect.error();
    } else if (!inspect->success()) {
        s["error"] = failure_text(*inspect);
    } else {
        s["image_present"] = true;
        if (!inspect->stdout_text.empty()) s["image_id"] = inspect->stdout_text;
    }
    return s;
}

}  // namespace kelto::lsp
