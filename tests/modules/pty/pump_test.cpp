// The reader, flusher and waiter on a real terminal, with a channel that
// stands in for the page: a page that keeps up loses nothing, even when the
// flusher itself runs late; a page that holds up a send gets the notice.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "modules/pty/session.h"
#include "terminal_support.h"

namespace kelto::pty {
namespace {

using namespace std::chrono_literals;

class PageStandIn : public Channel {
public:
    explicit PageStandIn(std::chrono::milliseconds first_send_takes) : first_send_takes_(first_send_takes) {}
    std::uint32_t id() const override { return 1; }
    Status send(const Json& message) override {
        std::lock_guard lock(mutex_);
        exited_ = message["type"] == "exit";
        cv_.notify_all();
        return {};
    }
    // Takes each message at once; decoding waits for the end.
    Status send_text(std::string message) override {
        if (sends_++ == 0) std::this_thread::sleep_for(first_send_takes_);
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(message));
        return {};
    }
    void on_closed(std::function<void()>) override {}
    std::string wait_exit() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return exited_; });
        // The Base64 between the fixed head and tail of each message.
        constexpr std::string_view head = R"({"type":"data","data":")";
        std::string output;
        for (const auto& t : texts_) output += *base64_decode(std::string_view(t).substr(head.size(), t.size() - head.size() - 2));
        return output;
    }

private:
    std::chrono::milliseconds first_send_takes_;
    int sends_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool exited_ = false;
    std::vector<std::string> texts_;
};

TEST(Pump, LosesNothingToALateFlusherAndDropsOnlyBehindAHeldSend) {
    testing::TempDir dir;
    std::string file(16u << 20, 'x');
    testing::write_text(dir / "out", file);
    struct Case {
        const char* name;
        std::chrono::milliseconds flusher_starts_after, first_send_takes;
        bool dropped;
    } cases[] = {
        {"flusher late", 500ms, 0ms, false},
        {"page holds the first send", 0ms, 500ms, true},
    };
    for (const auto& c : cases) {
        auto pair = open_pair(24, 80);
        ASSERT_TRUE(pair.ok());
        process::Command command("/bin/sh");
        command.args = {"-c", "stty -onlcr -echo; exec cat '" + (dir / "out") + "'"};
        auto child = spawn_on(std::move(command), pair->slave);
        ASSERT_TRUE(child.ok()) << child.error();
        pair->slave.reset();
        auto reader = pair->master.try_clone_reader();
        ASSERT_TRUE(reader.ok());
        auto pending = std::make_shared<PendingOutput>();
        auto page = std::make_shared<PageStandIn>(c.first_send_takes);
        auto stop = std::make_shared<ReadStop>();
        std::thread r([&] { pty_reader_loop(std::move(*reader), pending, std::chrono::steady_clock::now(), stop); });
        std::thread f([&, delay = c.flusher_starts_after] {
            std::this_thread::sleep_for(delay);
            pty_flusher_loop(pending, page);
        });
        std::thread w([&] { pty_waiter_loop(std::move(*child), std::move(r), std::move(f), pending, page); });
        std::string got = page->wait_exit();
        w.join();
        if (c.dropped) {
            // What waited was discarded for the notice; what came after it is whole.
            auto last = got.rfind(kBackpressureNotice);
            ASSERT_NE(last, std::string::npos) << c.name;
            std::string after = got.substr(last + kBackpressureNotice.size());
            EXPECT_LT(got.size(), file.size()) << c.name;
            EXPECT_FALSE(after.empty()) << c.name;
            EXPECT_EQ(after.find_first_not_of('x'), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(got.size(), file.size()) << c.name;
            EXPECT_TRUE(got == file) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelto::pty
