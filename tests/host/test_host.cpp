// Headless test host: runs the real dispatcher and managed states without a
// window and speaks JSON lines on standard input and output.
//
// In:  {"id":N,"cmd":"name","args":{...},"window":"main"}   one call
//      {"id":N,"cmd":"name","args":{"$bytes":"BASE64"}}      a byte payload
//      {"closeChannel":N}                                   the page side of channel N went away
// Out: {"id":N,"ok":VALUE} | {"id":N,"err":"TEXT"}          replies, when they come
//      {"channel":N,"message":VALUE}                        channel messages, in order
//      {"event":"NAME","payload":VALUE}                     application events
// A channel argument "__CHANNEL__:N" becomes channel N of the (one) page.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "core/core.h"
#include "common/base64.h"
#include "common/json.h"
#include "modules/net/service_bases.h"
#include "platform/log/log.h"
#include "support/line_writer.h"

namespace {

using namespace kelto;

// Lines from several threads, one at a time; large channel messages go
// into the pipe by reference (see LineWriter).
class Output {
public:
    void line(std::initializer_list<std::string_view> parts) {
        std::lock_guard lock(mutex_);
        if (!writer_.line(parts)) std::_Exit(0);  // the reader went away
    }
    void line(std::string_view text) { line({text}); }
    void owned_line(std::string_view head, std::string text, std::string_view tail) {
        std::lock_guard lock(mutex_);
        if (!writer_.owned_line(head, std::move(text), tail)) std::_Exit(0);
    }

private:
    std::mutex mutex_;
    testing::LineWriter writer_{STDOUT_FILENO};
};

Output& out() {
    static Output* o = new Output;
    return *o;
}

class Queue : public MainThread {
public:
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    std::function<void()> take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

class Events : public EventSink {
public:
    void emit_all(std::string_view event, const Json& payload) override {
        out().line({"{\"event\":", dump_compact(Json(std::string(event))), ",\"payload\":", dump_compact(payload), "}"});
    }
};

class HostChannel : public Channel {
public:
    explicit HostChannel(std::uint32_t id) : id_(id), head_("{\"channel\":" + std::to_string(id) + ",\"message\":") {}
    std::uint32_t id() const override { return id_; }
    Status send(const Json& message) override { return send_text(dump_compact(message)); }
    Status send_text(std::string message) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return fail("the page of this channel is gone");
        }
        out().owned_line(head_, std::move(message), "}");
        return {};
    }
    void on_closed(std::function<void()> callback) override {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            callback();
            return;
        }
        callbacks_.push_back(std::move(callback));
    }
    void close() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            callbacks.swap(callbacks_);
        }
        for (auto& cb : callbacks) cb();
    }

private:
    std::uint32_t id_;
    std::string head_;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::function<void()>> callbacks_;
};

class Channels : public ChannelOpener {
public:
    std::shared_ptr<Channel> open(std::uint32_t id) override { return get(id); }
    std::shared_ptr<HostChannel> get(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto& slot = channels_[id];
        if (!slot) slot = std::make_shared<HostChannel>(id);
        return slot;
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<HostChannel>> channels_;
};

class LineReply : public ReplySink {
public:
    explicit LineReply(std::string id) : id_(std::move(id)) {}
    void resolve(std::string json_text) override { out().line({"{\"id\":", id_, ",\"ok\":", json_text, "}"}); }
    void reject(std::string text) override { out().line({"{\"id\":", id_, ",\"err\":", dump_compact(Json(text)), "}"}); }

private:
    std::string id_;
};

void handle_line(const std::string& line, Core& core, const std::shared_ptr<Channels>& channels) {
    auto parsed = parse_call_json(line);
    if (!parsed || !parsed->is_object()) {
        out().line("{\"hostError\":" + dump_compact(Json(parsed ? "not an object" : parsed.error())) + "}");
        return;
    }
    const SortedJson& msg = *parsed;
    if (msg.contains("closeChannel")) {
        channels->get(msg["closeChannel"].get<std::uint32_t>())->close();
        return;
    }
    SortedJson id_value = msg.contains("id") ? msg["id"] : SortedJson();
    settle_kept_integers(id_value);
    std::string id = dump_compact(id_value);
    auto sink = std::make_shared<LineReply>(id);
    CommandCall call;
    call.name = msg.value("cmd", "");
    call.window_label = msg.value("window", "main");
    call.channels = channels;
    SortedJson args = msg.contains("args") ? msg["args"] : SortedJson::object();
    if (args.is_object() && args.size() == 1 && args.contains("$bytes") && args["$bytes"].is_string()) {
        auto bytes = base64_decode(args["$bytes"].get<std::string>());
        call.payload = BytesPayload{bytes.value_or("")};
    } else {
        call.payload = args;
    }
    call.responder = std::make_shared<Responder>(call.name, sink);
    std::string name = call.name;
    auto responder = call.responder;
    if (!core.dispatcher().invoke(std::move(call))) {
        // The shell's own rejection of a name the dispatcher does not know.
        responder->err("Command " + name + " not found");
    }
}

}  // namespace

int main(int argc, char** argv) {
    kelto::prepare_process();
    std::size_t workers = 0;
    kelto::net::ServiceBases bases = kelto::net::service_bases();
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--workers") == 0) workers = std::strtoul(argv[i + 1], nullptr, 10);
        // The fixed service addresses, pointed at the test's loopback servers.
        if (std::strcmp(argv[i], "--gitea-base") == 0) bases.gitea = argv[i + 1];
        if (std::strcmp(argv[i], "--hf-router-base") == 0) bases.hf_router = argv[i + 1];
    }
    kelto::net::set_service_bases(bases);
    // Log records go to standard error so they never mix with the protocol.
    kelto::log::set_console(STDERR_FILENO);
    // A large output pipe: a big channel message then reaches the reader in a
    // few wake-ups, not one per 64 KiB (not a pipe, or past the system's most: kept).
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

    Queue queue;
    Events events;
    auto owned = make_core(events, queue, workers);
    Core& core = *owned;
    auto channels = std::make_shared<Channels>();

    std::thread([&queue, &core, channels] {
        // Large reads; a line is cut out of the buffer once, when it is whole.
        std::string pending;
        std::vector<char> area(1 << 20);
        auto post = [&](std::string line) {
            if (line.empty()) return;
            queue.post([line = std::move(line), &core, channels] { handle_line(line, core, channels); });
        };
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, area.data(), area.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view got(area.data(), static_cast<std::size_t>(n));
            for (;;) {
                auto nl = got.find('\n');
                if (nl == std::string_view::npos) break;
                if (pending.empty()) {
                    post(std::string(got.substr(0, nl)));
                } else {
                    pending.append(got.substr(0, nl));
                    post(std::move(pending));
                    pending = std::string();
                }
                got.remove_prefix(nl + 1);
            }
            pending.append(got);
        }
        post(std::move(pending));
        queue.post(nullptr);
    }).detach();

    for (;;) {
        auto task = queue.take();
        if (!task) break;
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "test host: task failed: %s\n", e.what());
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}
