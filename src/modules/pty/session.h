// The three threads of a terminal session: the reader drains the terminal
// into `PendingOutput`, the flusher sends what gathered every 8 ms, the
// waiter waits for the shell, sends the rest and then the `exit` message,
// always the session's last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/bridge.h"
#include "common/result.h"
#include "platform/process/process.h"
#include "platform/pty/pty.h"

namespace kelto::pty {

inline constexpr std::size_t kReadSize = 16384;
inline constexpr std::size_t kBackpressureCap = 4194304;
inline constexpr std::chrono::milliseconds kFlushPeriod{8};
// A send that has not returned after this long means the page is behind.
inline constexpr std::chrono::milliseconds kSendHeldUp{100};
// ESC c (full reset), dim, the text, attributes off, CR LF: 55 bytes.
inline constexpr std::string_view kBackpressureNotice =
    "\x1b" "c" "\x1b[2m" "[kelto: dropped output due to backpressure]" "\x1b[0m" "\r\n";
static_assert(kBackpressureNotice.size() == 55);

struct PendingOutput {
    PendingOutput() { buffer.reserve(kReadSize); }
    std::mutex mutex;
    // Under `mutex`. The flusher swaps it with its own emptied one, so the
    // two keep their room and a busy terminal never regrows or moves them.
    std::string buffer;
    std::atomic<bool> done{false};  // set by the waiter once no output can come; read under `mutex`
    // Under `mutex`: whether, and since when, the flusher is handing a message
    // to the channel, and whether it has ended. Output past the cap means the
    // page is behind only once a send is held up or the flusher is gone; a
    // flusher that is merely late (asleep, scheduled late, encoding, in a
    // quick send) is waited for, and the terminal holds the rest meanwhile.
    bool sending = false;
    std::chrono::steady_clock::time_point send_started;
    bool flusher_ended = false;
    std::condition_variable taken;  // the flusher took the buffer, began a send or ended
    // How the reader thread failed, when it did not simply return.
    std::string reader_failure;
};

// {"type":"data","data":BASE64} as text, written straight into one
// allocation (Base64 needs no escaping); {"type":"exit","code":N}.
std::string data_message(std::string_view bytes);
Json exit_message(int code);

// Appends one chunk under the cap: when the waiting output plus the chunk
// would pass it, all the waiting output is discarded (its size added to
// `discarded`) and the notice stands in for it.
void append_capped(std::string& buffer, std::string_view chunk, std::size_t& discarded);

void pty_reader_loop(Reader reader, std::shared_ptr<PendingOutput> pending,
                     std::chrono::steady_clock::time_point started, std::shared_ptr<ReadStop> stop);
void pty_flusher_loop(std::shared_ptr<PendingOutput> pending, std::shared_ptr<Channel> channel);
void pty_waiter_loop(process::Child child, std::thread reader, std::thread flusher,
                     std::shared_ptr<PendingOutput> pending, std::shared_ptr<Channel> channel);

}  // namespace kelto::pty
