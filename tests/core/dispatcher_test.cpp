// Routing and replies: exactly one answer per call, whatever the body does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/dispatcher.h"
#include "core/runtime.h"

namespace kelto {
namespace {

// Collects replies as strings under a mutex. wait blocks until n replies have arrived or ten
// seconds pass and then returns whatever is there, so a missing reply fails the comparison instead
// of hanging the test.
struct Recorder : ReplySink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> replies;
    void resolve(std::string json_text) override { push("ok " + json_text); }
    void reject(std::string text) override { push("err " + text); }
    void push(std::string r) {
        {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(r));
        }
        cv.notify_all();
    }
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
        return replies;
    }
};

struct NoEvents : EventSink {
    void emit_all(std::string_view, const Json&) override {}
};
// Posts are dropped, yet the main-table commands still answer, since the tests below expect their
// replies during invoke.
struct NoMain : MainThread {
    void post(std::function<void()>) override {}
};

// Each body misbehaves in one way the dispatcher must absorb: throwing, dropping a deferred
// responder, claiming a later answer without deferring, answering more than once, or returning
// invalid UTF-8.
Answer throws(Invocation&) { throw std::runtime_error("boom"); }
Answer echo(Invocation& inv) { return Json(inv.args().str("text")); }
Answer forgets(Invocation& inv) {
    inv.defer();  // takes the responder, then drops it
    return Answer::later();
}
Answer claims_later(Invocation&) { return Answer::later(); }
// Only the first of the three answers reaches the caller, which is why the test expects "ok 1".
Answer answers_twice(Invocation& inv) {
    auto r = inv.defer();
    r->ok(Json(1));
    r->ok(Json(2));
    r->err("three");
    return Answer::later();
}
Answer replies_from_thread(Invocation& inv) {
    auto r = inv.defer();
    // The task captures the responder by value so it outlives the command body. The 300 ms sleep
    // leaves time to check that no reply has arrived yet.
    Runtime::spawn_blocking([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r->ok(Json("slow"));
    });
    return Answer::later();
}
Answer invalid_utf8(Invocation&) { return Json(std::string("\xFF")); }

// Each entry gives the name, the argument specs, where the body runs, a flag and the body. Names
// are matched exactly.
const std::vector<CommandSpec> kTable = {
    {"throws", {}, Runs::main, false, throws},
    {"echo", {{"text", ArgType::string, false}}, Runs::main, false, echo},
    {"forgets", {}, Runs::main, false, forgets},
    {"claims_later", {}, Runs::main, false, claims_later},
    {"answers_twice", {}, Runs::main, false, answers_twice},
    {"slow_task", {}, Runs::task, false, replies_from_thread},
    {"task_echo", {{"text", ArgType::string, false}}, Runs::task, false, echo},
    {"invalid_utf8", {}, Runs::main, false, invalid_utf8},
};

class DispatcherTest : public ::testing::Test {
protected:
    NoEvents events;
    NoMain main_thread;
    StateRegistry states;
    Runtime runtime{2};
    App app{states, runtime, events, main_thread, nullptr};
    Dispatcher dispatcher{app, kTable};

    // Sends one call whose responder reports to rec, and returns what invoke returns, which is
    // true when the name is in the table.
    bool call(const std::string& name, SortedJson args, const std::shared_ptr<Recorder>& rec) {
        CommandCall c;
        c.name = name;
        c.payload = std::move(args);
        c.responder = std::make_shared<Responder>(name, rec);
        return dispatcher.invoke(std::move(c));
    }
};

TEST_F(DispatcherTest, ExactlyOneReplyWhateverTheBodyDoes) {
    struct Case {
        const char* name;
        const char* reply;
    };
    // Each failure becomes one err reply whose text names the command, and invalid UTF-8 in a
    // result comes back repaired.
    for (const auto& c : std::vector<Case>{
             {"throws", "err command throws failed: boom"},
             {"forgets", "err command forgets ended without a reply"},
             {"claims_later", "err command claims_later returned without an answer"},
             {"answers_twice", "ok 1"},
             {"invalid_utf8", "ok \"\xEF\xBF\xBD\""},
         }) {
        auto rec = std::make_shared<Recorder>();
        EXPECT_TRUE(call(c.name, SortedJson::object(), rec));
        EXPECT_EQ(rec->wait(1), std::vector<std::string>{c.reply}) << c.name;
    }
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheCallerUnanswered) {
    auto rec = std::make_shared<Recorder>();
    CommandCall c;
    c.name = "Echo";
    c.payload = SortedJson::object();
    // Lookup is case-sensitive, so "Echo" is not found. invoke returns false, and the call stays
    // for the caller to answer.
    c.responder = std::make_shared<Responder>("Echo", nullptr);
    EXPECT_FALSE(dispatcher.invoke(std::move(c)));
}

TEST_F(DispatcherTest, ASlowTaskDoesNotHoldUpASynchronousCall) {
    auto slow = std::make_shared<Recorder>();
    auto fast = std::make_shared<Recorder>();
    ASSERT_TRUE(call("slow_task", SortedJson::object(), slow));
    ASSERT_TRUE(call("echo", {{"text", "now"}}, fast));
    // The synchronous reply is there when invoke returns; the task's is not yet.
    EXPECT_EQ(fast->replies, std::vector<std::string>{"ok \"now\""});
    // The slow task's reply is still missing while the fast one is already there, so the task does
    // not block the synchronous call.
    EXPECT_TRUE(slow->replies.empty());
    EXPECT_EQ(slow->wait(1), std::vector<std::string>{"ok \"slow\""});
}

TEST_F(DispatcherTest, TasksTakeTheirArgumentsOnTheTask) {
    auto rec = std::make_shared<Recorder>();
    // invoke still returns true for the integer 5, because the arguments are checked on the task;
    // the type error therefore arrives as the reply.
    ASSERT_TRUE(call("task_echo", {{"text", 5}}, rec));
    EXPECT_EQ(rec->wait(1), std::vector<std::string>{
                                "err invalid args `text` for command `task_echo`: invalid type: integer `5`, expected a "
                                "string"});
}

}  // namespace
}  // namespace kelto
