// A private session bus and a Secret Service of its own on it, for tests
// that must not share the throw-away keyring of scripts/with-keyring.sh.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/host_client.h"

// Passed to posix_spawnp so dbus-daemon inherits the test's own environment.
extern char** environ;

namespace kelto::testing {

// A private session bus that no Secret Service can be started on.
class BareBus {
public:
    // The config holds only listen, auth and policy, with no service directories, so the bus has
    // nothing it could start on demand. A failed pipe or spawn leaves the address empty.
    explicit BareBus(const TempDir& dir) {
        const std::string conf = dir / "bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << dir.path()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Only the parent keeps the read end.
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string conf_arg = "--config-file=" + conf;
        const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=1", nullptr};
        bool spawned = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        // With its own write end closed, the parent's fgets sees end of file if the daemon exits
        // without printing an address, instead of blocking forever.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        // --print-address=1 makes the daemon write its address as one line on the pipe; this
        // blocks until that line or end of file.
        if (spawned && std::fgets(line, sizeof line, f)) {
            address_ = line;
            while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        }
        std::fclose(f);
    }
    // Stops and reaps the daemon only when it was spawned.
    ~BareBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A Secret Service of its own on a private bus: gnome-keyring-daemon in the
// foreground, with a login keyring only when it is given a password.
class OwnKeyring {
public:
    // The environment is built from scratch: the bus address, HOME and XDG_RUNTIME_DIR inside the
    // temporary directory, a fixed PATH, then extra_env. The daemon's stdin is a pipe, fed the
    // password when one is given.
    OwnKeyring(const TempDir& dir, const BareBus& bus, std::optional<std::string> password,
               std::vector<std::string> extra_env = {}) {
        const std::string run = dir / "run";
        ::mkdir(run.c_str(), 0700);
        env_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + run,
                "PATH=/usr/bin:/bin"};
        env_.insert(env_.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        // envp points into the strings of env_, which outlive the spawn call.
        for (auto& v : env_) envp.push_back(v.data());
        envp.push_back(nullptr);
        int in[2];
        if (pipe(in) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char*> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (password) argv.push_back("--unlock");
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "gnome-keyring-daemon", &fa, nullptr, const_cast<char**>(argv.data()), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // The password goes without a newline; closing the write end right after gives the daemon
        // end of file, which ends the password, or the whole input when none is given.
        if (password) (void)!write(in[1], password->data(), password->size());
        close(in[1]);
        // Ready once the service answers on the bus.
        const std::string probe = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                                  "' gdbus call --session --dest org.freedesktop.secrets --object-path "
                                  "/org/freedesktop/secrets --method org.freedesktop.DBus.Peer.Ping "
                                  ">/dev/null 2>&1";
        // Up to 100 pings 50 ms apart, about five seconds plus the time gdbus takes; ready_ stays
        // false if none is answered.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (std::system(probe.c_str()) == 0) {
                ready_ = true;
                break;
            }
            usleep(50000);
        }
    }
    // SIGCONT first, so a daemon a test has stopped with SIGSTOP runs again and can act on
    // SIGTERM.
    ~OwnKeyring() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Kills the daemon and waits for it to end.
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A Secret Service that owns its name on `bus` and never answers: every
// call sent to it is taken off the line and dropped, as a stopped or hung
// daemon would leave it. Closing the connection gives the name up.
class SilentSecretService {
public:
    // Connects as a separate client of the bus and asks for the Secret Service name without
    // queueing, then installs the filter that swallows calls. Any failure leaves ready() false.
    explicit SilentSecretService(const BareBus& bus) {
        GError* err = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!connection_) {
            g_error_free(err);
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!reply) {
            g_error_free(err);
            return;
        }
        guint32 granted = 0;
        g_variant_get(reply, "(u)", &granted);
        g_variant_unref(reply);
        g_dbus_connection_add_filter(connection_, &SilentSecretService::drop_calls, nullptr, nullptr);
        // 1 is the reply for becoming primary owner; any other reply leaves ready() false while
        // the connection stays open.
        owned_ = granted == 1;  // primary owner
    }
    ~SilentSecretService() { give_up(); }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    bool ready() const { return owned_; }
    // Closing the connection makes the bus release the name; the null check makes repeated calls
    // and the destructor's call harmless.
    void give_up() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

private:
    // Only incoming method calls are dropped; replies, signals and outgoing messages pass
    // untouched. The filter owns the message it drops, hence the unref before returning null.
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    bool owned_ = false;
};

}  // namespace kelto::testing
