/*
 * Prepares the start-up files that wrap a shell's own and changes the launch command so the shell
 * loads them. prepare_shell_integration picks the files for the shell's kind, makes a private
 * per-kind folder through kind_dir and make_private_dir, and writes each built-in script with
 * write_if_changed. It then adds the arguments and environment for zsh, bash or fish. When making
 * or writing fails, it only logs a warning and adds a login or interactive flag, so the shell
 * still starts.
 */
#include "modules/pty/shell_init.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/text.h"
#include "platform/dirs/dirs.h"
#include "platform/files/atomic_write.h"
#include "platform/log/log.h"

namespace kelto::pty {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kelto_lib::modules::pty::shell_init::unix";

// Paths become text through utf8_lossy, so error messages stay text even for names that are not
// UTF-8.
std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

// Makes the folder and its missing parents with mode 0700; an existing
// folder of the integration is brought back to 0700.
Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path partial;
    // Creates each prefix in turn, like mkdir -p; EEXIST is accepted, so existing parents keep
    // their mode and only new ones are asked for 0700 (the umask may narrow it).
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("create " + shown(dir) + ": " + os_error(errno));
    }
    // EEXIST also covers a file at the name, so the result is checked to be a folder; stat follows
    // links, so a link to a folder passes.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return fail("create " + shown(dir) + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail("create " + shown(dir) + ": " + os_error(ENOTDIR));
    // All of 07777 is compared, so setuid, setgid or sticky bits also trigger the chmod: 0755 is
    // changed, 0700 is left alone.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return fail("create " + shown(dir) + ": " + os_error(errno));
    return {};
}

// The per-kind subfolder, such as shell-integration/zsh, made private like its parent.
Result<fs::path> kind_dir(std::string_view kind) {
    auto base = shell_integration_dir();
    if (!base) return std::move(base).take_error();
    fs::path dir = *base / std::string(kind);
    if (auto made = make_private_dir(dir); !made) return std::move(made).take_error();
    return dir;
}

// Stops at the first file that fails; files written before it stay on disk.
Status write_files(const fs::path& dir, std::string_view kind, const std::vector<const char*>& names) {
    for (const char* name : names) {
        auto script = integration_script(std::string(kind) + "/" + name);
        if (auto st = write_if_changed(dir / name, script); !st) return st;
    }
    return {};
}

// Compares resolved paths; when either cannot be resolved, it compares normalized spellings
// instead, so "/a/./b" still matches "/a/b" but a link to the same folder does not.
bool same_dir(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto ca = fs::weakly_canonical(a, ec1);
    auto cb = fs::weakly_canonical(b, ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}
}  // namespace

// Only the last component counts, exactly: "/usr/local/bin/zsh" is zsh, but "zsh5", "ZSH" or
// "/bin/zsh/" (empty last part) are other.
ShellKind shell_kind_of(std::string_view shell_path) {
    auto slash = shell_path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? shell_path : shell_path.substr(slash + 1);
    if (last == "zsh") return ShellKind::zsh;
    if (last == "bash") return ShellKind::bash;
    if (last == "fish") return ShellKind::fish;
    return ShellKind::other;
}

std::string choose_shell() {
    const char* shell = std::getenv("SHELL");
    if (shell && is_valid_utf8(shell)) return shell;
    return kDefaultShell;
}

// When ~/.cache is missing, it too is created with mode 0700 as one of the missing parents.
Result<fs::path> shell_integration_dir() {
    auto home = dirs::home_dir();
    if (!home) return fail("could not resolve home dir");
    fs::path dir = *home / ".cache" / "kelto" / "shell-integration";
    if (auto made = make_private_dir(dir); !made) return std::move(made).take_error();
    return dir;
}

Status write_if_changed(const fs::path& path, std::string_view content) {
    files::WriteOptions options;
    // A unique name, so two programs writing at once never share a file.
    options.temp_name = path.native() + ".__kelto_tmp__";
    options.mode = 0600;
    options.sync = false;
    options.only_if_changed = true;
    auto failure = files::write_atomically(path, content, options);
    if (!failure) return {};
    // kWroteNothing carries no errno, so it is reported as EIO; a failed rename names both paths,
    // any other step only the path that failed.
    const int err = failure->error == kWroteNothing ? EIO : failure->error;
    if (failure->step == files::Step::rename)
        return fail("rename " + shown(failure->path) + " -> " + shown(path) + ": " + os_error(err));
    return fail("write " + shown(failure->path) + ": " + os_error(err));
}

std::string fish_source_command(const fs::path& file) {
    // In fish's single quotes only \\ and \' are escapes: double the
    // backslashes first, then close, escape and reopen around each quote.
    std::string text = utf8_lossy(file.native());
    std::string quoted;
    // For example, /tmp/a'b becomes source '/tmp/a'\''b' and a\b becomes source 'a\\b'.
    for (char c : text) {
        if (c == '\\') quoted += "\\\\";
        else if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return "source '" + quoted + "'";
}

void prepare_shell_integration(ShellKind kind, const std::string& shell_path, process::Command& command) {
    // Other shells get no integration and no extra arguments.
    if (kind == ShellKind::other) {
        log::info(kTarget, "unsupported shell '{}', spawning without integration", shell_path);
        return;
    }
    const char* name = kind == ShellKind::zsh ? "zsh" : kind == ShellKind::bash ? "bash" : "fish";
    // zsh gets all four start-up files because ZDOTDIR redirects each of them; bash and fish need
    // one file each.
    std::vector<const char*> files = kind == ShellKind::zsh    ? std::vector{".zshenv", ".zprofile", ".zshrc", ".zlogin"}
                                     : kind == ShellKind::bash ? std::vector{"bashrc"}
                                                               : std::vector{"init.fish"};
    auto dir = kind_dir(name);
    // A folder failure becomes the same Status as a write failure, so both take the fallback
    // below.
    Status written = dir ? write_files(*dir, name, files) : Status(fail(dir.error()));
    if (!written) {
        log::warn(kTarget, "{} shell integration disabled: {}", name, written.error());
        // The fallback still starts zsh as a login shell and bash or fish as interactive, the same
        // flags they get with integration.
        command.args.push_back(kind == ShellKind::zsh ? "-l" : "-i");
        return;
    }
    switch (kind) {
        case ShellKind::zsh: {
            const char* own = std::getenv("ZDOTDIR");
            // Started from one of our own zsh terminals, the inherited
            // KELTO_USER_ZDOTDIR already names the user's folder; pointing it
            // at ours would make the wrappers source themselves.
            if (own && is_valid_utf8(own) && !same_dir(own, *dir)) command.env.set("KELTO_USER_ZDOTDIR", own);
            // ZDOTDIR is set even when the user had none; KELTO_USER_ZDOTDIR is then not set.
            command.env.set("ZDOTDIR", dir->native());
            command.args.push_back("-l");
            break;
        }
        case ShellKind::bash:
            // bash reads the given rcfile in place of ~/.bashrc.
            command.args.insert(command.args.end(), {"--rcfile", (*dir / "bashrc").native(), "-i"});
            break;
        case ShellKind::fish:
            // The whole source command goes to fish as a single argument, quoted by
            // fish_source_command.
            command.args.insert(command.args.end(), {"--init-command", fish_source_command(*dir / "init.fish"), "-i"});
            break;
        // Handled by the early return above; listed so the switch covers every kind.
        case ShellKind::other: break;
    }
}

}  // namespace kelto::pty
