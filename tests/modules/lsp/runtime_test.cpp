// The language-server runtime commands through the test host, against a
// stand-in docker first on the PATH and against the real docker client.
#include <sys/stat.h>

#include <chrono>

#include "support/fs_fixture.h"

namespace kelto::lsp_test {
namespace {

using fs_test::make_dir;
using fs_test::make_link;
using fs_test::read_file;
using fs_test::write_file;

// The image name that every expected reply and argument vector uses.
constexpr const char* kImage = "keltons/lsp-runtime:latest";

// Acts on files beside it: "version" (what --version does), "image" (the
// id inspection prints; absent: no such image), "pull" (what a pull does).
// Every call's arguments are appended to "calls", one line each.
constexpr const char* kStandIn = R"sh(#!/bin/bash
here=$(dirname "$0")
echo "$*" >> "$here/calls"
act() {
  case "$1" in
    ok) echo "  $2  " ;;
    silent3) exit 3 ;;
    killed) kill -9 $$ ;;
    fail) echo "Error response from daemon: pull access denied" >&2; exit 1 ;;
    loud) head -c 1048576 /dev/zero | tr '\0' e >&2; head -c 1048576 /dev/zero | tr '\0' o; exit 0 ;;
    hang) sleep 600 & wait ;;
    creates) echo "pulled"; printf 'sha256:new\n' > "$here/image" ;;
  esac
}
case "$1" in
  --version) act "$(cat "$here/version" 2>/dev/null || echo ok)" "Docker version 99.1.0, build test" ;;
  image)
    if [ -f "$here/inspect" ]; then act "$(cat "$here/inspect")"; fi
    if [ -f "$here/image" ]; then printf '\n %s \n' "$(cat "$here/image")"; exit 0; fi
    echo "Error: No such image: $3" >&2; exit 1 ;;
  pull) act "$(cat "$here/pull" 2>/dev/null || echo ok)" "pulled $2" ;;
esac
)sh";

// Each test calls start() itself; host_ stays empty until then, and tmp_ is fresh for each test.
class RuntimeTest : public ::testing::Test {
protected:
    // A host whose PATH starts with the stand-in (or, with `real`, with the
    // Debian docker client, or holds no docker at all with `absent`).
    enum class Docker { stand_in, absent, real };
    // bin_ is the first PATH folder; with absent it is the whole PATH and holds nothing, so no
    // docker can be found.
    void start(Docker docker = Docker::stand_in) {
        bin_ = tmp_ / "bin";
        make_dir(bin_);
        if (docker == Docker::stand_in) {
            write_file(bin_ + "/docker", kStandIn, 0755);
        } else if (docker == Docker::real) {
            // The real client is reached through a link named docker in bin_.
            make_link("/usr/bin/docker", bin_ + "/docker");
        }
        testing::HostOptions options;
        options.env["PATH"] = docker == Docker::absent ? bin_ : bin_ + ":/usr/bin:/bin";
        // The real client talks to no engine: its socket names nothing.
        options.env["DOCKER_HOST"] = "unix://" + tmp_ / "no-engine.sock";
        // DOCKER_CONFIG and HOME inside tmp_ keep the client away from the user's configuration.
        options.env["DOCKER_CONFIG"] = tmp_ / "docker-config";
        options.env["HOME"] = tmp_.path();
        host_ = std::make_unique<testing::HostClient>(options);
    }
    // Writes one of the control files the script reads beside itself: version, image, inspect or
    // pull.
    void set(const std::string& name, const std::string& value) { write_file(bin_ + "/" + name, value); }
    // 60 s leaves room for the 15 s limit on image inspection.
    SortedJson call(const std::string& cmd, const SortedJson& args = SortedJson::object()) {
        return host_->call(cmd, args, std::chrono::seconds(60));
    }
    // Empty when the script never ran, since only its first call creates the file.
    std::string calls() { return read_file(bin_ + "/calls").value_or(""); }

    testing::TempDir tmp_;
    std::string bin_;
    std::unique_ptr<testing::HostClient> host_;
};

// The expected status without checked_at_ms, which without_time removes.
SortedJson status(bool available, SortedJson version, bool present, SortedJson id, SortedJson error) {
    return {{"image", kImage},          {"docker_available", available}, {"docker_version", version},
            {"image_present", present}, {"image_id", id},                 {"error", error}};
}

// checked_at_ms must be an unsigned millisecond count above the bound; it is then dropped so the
// rest compares exactly.
SortedJson without_time(SortedJson s) {
    EXPECT_TRUE(s["checked_at_ms"].is_number_unsigned()) << s.dump();
    EXPECT_GT(s["checked_at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
    s.erase("checked_at_ms");
    return s;
}

TEST_F(RuntimeTest, Spec) {
    start();
    // Exact text, so key order counts; the spec is answered without running docker, as the empty
    // call log shows.
    EXPECT_EQ(host_->reply_line(host_->send("lsp_runtime_spec")),
              R"({"id":1,"ok":{"image":"keltons/lsp-runtime:latest","source":"docker pull keltons/lsp-runtime:latest",)"
              R"("transport":"stdio over docker run -i","pull_command":["docker","pull","keltons/lsp-runtime:latest"],)"
              R"("default_run_prefix":["docker","run","--rm","-i"],"workspace_mount":"/workspace"}})");
    EXPECT_EQ(calls(), "");
}

TEST_F(RuntimeTest, StatusCases) {
    start();
    const std::string version = "Docker version 99.1.0, build test";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        SortedJson want;
    };
    // The script pads the version with spaces and the image id with newlines and spaces, yet the
    // expected values are bare, so both are trimmed. A --version that exits 3 silently or is
    // killed makes docker unavailable, and the error shows the code or None.
    const std::vector<Case> cases = {
        {"image missing", {}, status(true, version, false, nullptr, "Error: No such image: " + std::string(kImage))},
        {"image present", {{"image", "sha256:abc"}}, status(true, version, true, "sha256:abc", nullptr)},
        {"silent exit 3", {{"version", "silent3"}}, status(false, nullptr, false, nullptr, "exit code Some(3)")},
        {"killed", {{"version", "killed"}}, status(false, nullptr, false, nullptr, "exit code None")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Control files and the call log are removed so each case starts from the script's
        // defaults.
        for (const char* f : {"version", "image", "calls"}) ::unlink((bin_ + "/" + f).c_str());
        for (const auto& [name, value] : c.files) set(name, value);
        EXPECT_EQ(without_time(call("lsp_runtime_status")["ok"]), c.want);
    }
    // The argument vectors, as given.
    set("image", "sha256:abc");
    for (const char* f : {"version", "calls"}) ::unlink((bin_ + "/" + f).c_str());
    call("lsp_runtime_status");
    // The script logs "$*", so each call's arguments appear joined by spaces, one line per call:
    // --version first, then the inspection.
    EXPECT_EQ(calls(), std::string("--version\nimage inspect ") + kImage + " --format {{.Id}}\n");
}

TEST_F(RuntimeTest, WithoutDocker) {
    start(Docker::absent);
    const std::string missing = fs_test::os_text(ENOENT);
    // With no docker on the PATH, status still answers and carries ENOENT's text, while pull and
    // ensure fail with it.
    EXPECT_EQ(without_time(call("lsp_runtime_status")["ok"]), status(false, nullptr, false, nullptr, missing));
    EXPECT_EQ(call("lsp_runtime_pull")["err"], missing);
    EXPECT_EQ(call("lsp_runtime_ensure")["err"], missing);
    // Closing input lets the host exit, so its stderr log is complete before it is read.
    host_->close_input();
    host_->wait_exit();
    const std::string log = *read_file(host_->stderr_path());
    const std::string record = "[kelto_lib::modules::lsp][WARN] failed to execute docker: " + missing + "\n";
    std::size_t warnings = 0;
    for (auto at = log.find(record); at != std::string::npos; at = log.find(record, at + 1)) ++warnings;
    // One warning per command, three in all.
    EXPECT_EQ(warnings, 3u) << log;
}

TEST_F(RuntimeTest, PullAndEnsure) {
    start();
    // A failed pull is a reply, not an error.
    set("pull", "fail");
    // The failed pull is an ok reply with exit code 1 and success false; stderr lacks the script's
    // trailing newline, so the output is trimmed.
    EXPECT_EQ(call("lsp_runtime_pull")["ok"],
              (SortedJson{{"command", {"docker", "pull", kImage}},
                          {"stdout", ""},
                          {"stderr", "Error response from daemon: pull access denied"},
                          {"exit_code", 1},
                          {"success", false}}));
    // ensure turns the same failed pull into an error quoting stderr.
    EXPECT_EQ(call("lsp_runtime_ensure")["err"],
              std::string("docker pull ") + kImage + " failed: Error response from daemon: pull access denied");

    // A pull that succeeds without bringing the image.
    set("pull", "ok");
    // "ok" pulls without writing the image file, so the check after the pull still finds nothing.
    EXPECT_EQ(call("lsp_runtime_ensure")["err"],
              std::string("docker pull ") + kImage + " completed, but docker image inspect did not find the image");

    // A pull that brings it: the second check's status is reported.
    set("pull", "creates");
    // "creates" writes the image file, so the second check finds sha256:new, and that check's
    // status is the one reported.
    SortedJson ensured = call("lsp_runtime_ensure")["ok"];
    EXPECT_EQ(ensured["already_present"], false);
    EXPECT_EQ(ensured["pull"]["stdout"], "pulled");
    EXPECT_EQ(ensured["pull"]["success"], true);
    EXPECT_EQ(without_time(ensured["status"]), status(true, "Docker version 99.1.0, build test", true, "sha256:new", nullptr));

    // Present already: one check, no pull.
    ::unlink((bin_ + "/calls").c_str());
    // The call log was cleared just before, so its lack of "pull" shows that no pull ran.
    ensured = call("lsp_runtime_ensure")["ok"];
    EXPECT_EQ(ensured["already_present"], true);
    // pull is null when nothing was pulled.
    EXPECT_EQ(ensured["pull"], SortedJson());
    EXPECT_EQ(calls().find("pull"), std::string::npos) << calls();

    // Docker that does not run.
    set("version", "silent3");
    EXPECT_EQ(call("lsp_runtime_ensure")["err"], "exit code Some(3)");
}

TEST_F(RuntimeTest, LargeOutputOnBothStreams) {
    start();
    set("pull", "loud");
    // "loud" writes 1 MiB to stderr and then 1 MiB to stdout; both must arrive whole, with exit
    // code 0.
    const SortedJson out = call("lsp_runtime_pull")["ok"];
    EXPECT_EQ(out["stdout"].get<std::string>(), std::string(1 << 20, 'o'));
    EXPECT_EQ(out["stderr"].get<std::string>(), std::string(1 << 20, 'e'));
    EXPECT_EQ(out["exit_code"], 0);
}

TEST_F(RuntimeTest, HungDaemonDoesNotHoldStatus) {
    start();
    set("inspect", "hang");
    // "hang" makes the inspection sleep for 600 s; the reply must still come within 25 s.
    const auto begun = std::chrono::steady_clock::now();
    const SortedJson s = call("lsp_runtime_status")["ok"];
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(25));
    EXPECT_EQ(without_time(s), status(true, "Docker version 99.1.0, build test", false, nullptr,
                                      std::string("docker image inspect ") + kImage +
                                          " --format {{.Id}} did not finish within 15 s"));
    // The host is free for the next call.
    EXPECT_TRUE(call("lsp_runtime_spec").contains("ok"));
}

TEST_F(RuntimeTest, RunCommand) {
    start();
    make_dir(tmp_ / "ws");
    make_link(tmp_ / "ws", tmp_ / "ws-link");
    write_file(tmp_ / "file", "");
    make_dir(tmp_ / "a:b");
    // A name that is not UTF-8, reached through a link whose name is.
    make_dir(tmp_ / "caf\xE9");
    make_link(tmp_ / "caf\xE9", tmp_ / "latin1-link");
    const std::string real = std::filesystem::canonical(tmp_ / "ws").string();
    // Without a workspace the runtime arguments follow the image unchanged, the empty string and
    // surrounding spaces included.
    const SortedJson bare = {"run", "--rm", "-i", kImage, "", " x "};
    // With a workspace the canonical folder is mounted at /workspace and made the working folder.
    const SortedJson mounted = {"run", "--rm", "-i", "-v", real + ":/workspace", "-w", "/workspace", kImage};
    struct Case {
        SortedJson args;
        SortedJson want_args;  // null: an error
        std::string error;
    };
    // A null or blank workspace means no mount; surrounding whitespace is trimmed; a link and a
    // trailing "/." resolve to the same canonical path; a file or missing path is refused; ":" is
    // refused since docker's -v uses it as a separator; a non-UTF-8 path is refused with the bad
    // byte replaced in the message.
    const std::vector<Case> cases = {
        {{{"runtimeArgs", {"", " x "}}}, bare, ""},
        {{{"workspace", nullptr}, {"runtimeArgs", {"", " x "}}}, bare, ""},
        {{{"workspace", " \t "}, {"runtimeArgs", {"", " x "}}}, bare, ""},
        {{{"workspace", " " + tmp_ / "ws" + "\n"}}, mounted, ""},
        {{{"workspace", tmp_ / "ws-link/."}}, mounted, ""},
        {{{"workspace", " " + tmp_ / "file"}}, nullptr, "workspace is not a directory: " + tmp_ / "file"},
        {{{"workspace", tmp_ / "missing"}}, nullptr, "workspace is not a directory: " + tmp_ / "missing"},
        {{{"workspace", tmp_ / "a:b"}}, nullptr,
         "workspace path contains \":\", docker cannot mount it: " + std::filesystem::canonical(tmp_ / "a:b").string()},
        {{{"workspace", tmp_ / "latin1-link"}}, nullptr,
         "workspace path is not valid UTF-8, docker cannot mount it: " + std::filesystem::canonical(tmp_.path()).string() +
             "/caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const SortedJson r = call("lsp_runtime_run_command", c.args);
        if (c.want_args.is_null()) {
            EXPECT_EQ(r["err"], c.error);
            continue;
        }
        const SortedJson& got = r["ok"];
        EXPECT_EQ(got["program"], "docker");
        EXPECT_EQ(got["args"], c.want_args);
        SortedJson command = {"docker"};
        for (const auto& a : c.want_args) command.push_back(a);
        EXPECT_EQ(got["command"], command);
        EXPECT_EQ(got["image"], kImage);
        // workspace_mount is null when nothing is mounted.
        EXPECT_EQ(got["workspace_mount"], c.want_args == mounted ? SortedJson(real + ":/workspace") : SortedJson());
    }
    // Building the command never runs docker.
    EXPECT_EQ(calls(), "");
}

// Debian's docker client, with no engine to reach: its own error path.
TEST_F(RuntimeTest, RealDockerClientWithoutEngine) {
    struct stat st {};
    // Skipped when no client exists at /usr/bin/docker.
    if (::stat("/usr/bin/docker", &st) != 0) GTEST_SKIP() << "docker.io is not installed";
    start(Docker::real);
    const SortedJson s = without_time(call("lsp_runtime_status")["ok"]);
    // --version works without an engine, so docker counts as available while the image check fails
    // with the client's connection error.
    EXPECT_EQ(s["docker_available"], true);
    EXPECT_TRUE(s["docker_version"].get<std::string>().starts_with("Docker version ")) << s.dump();
    EXPECT_EQ(s["image_present"], false);
    EXPECT_EQ(s["image_id"], SortedJson());
    EXPECT_NE(s["error"].get<std::string>().find("Cannot connect to the Docker daemon"), std::string::npos) << s.dump();

    // The pull also reaches a reply without an engine, with exit code 1 and the same error on
    // stderr.
    const SortedJson pull = call("lsp_runtime_pull")["ok"];
    EXPECT_EQ(pull["success"], false);
    EXPECT_EQ(pull["exit_code"], 1);
    EXPECT_NE(pull["stderr"].get<std::string>().find("Cannot connect to the Docker daemon"), std::string::npos);
    const std::string ensure = call("lsp_runtime_ensure")["err"];
    EXPECT_NE(ensure.find("Cannot connect to the Docker daemon"), std::string::npos) << ensure;
}

}  // namespace
}  // namespace kelto::lsp_test
