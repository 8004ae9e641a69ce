/*
 * Carries shell output to the page in three threads. The reader appends bytes into PendingOutput.
 * Every kFlushPeriod the flusher swaps the buffer out, wraps it as a base64 JSON data message and
 * sends it. The waiter waits for the shell to exit, joins the reader, marks done, joins the
 * flusher, then sends any remaining data and an exit message. A reader at kBackpressureCap waits
 * for the flusher, but only up to kSendHeldUp into a send. After that it discards what was
 * buffered and leaves a notice in its place.
 */
#include "modules/pty/session.h"

#include <cstring>
#include <exception>
#include <vector>

#include "common/base64.h"
#include "platform/log/log.h"

namespace kelto::pty {
namespace {
constexpr const char* kTarget = "kelto_lib::modules::pty::session";

long long whole_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The swap leaves the pending buffer empty while the lock is held, so no bytes are taken twice.
std::string take_all(PendingOutput& pending) {
    std::string out;
    std::lock_guard lock(pending.mutex);
    out.swap(pending.buffer);
    return out;
}
}  // namespace

// The JSON is built by hand at its exact size, because base64 output contains no character that
// needs escaping in a JSON string. With standard padded base64, 3 bytes give 4 characters, so the
// message is 23 + 4 + 2 = 29 bytes.
std::string data_message(std::string_view bytes) {
    constexpr std::string_view head = R"({"type":"data","data":")";
    constexpr std::string_view tail = R"("})";
    std::string m(head.size() + base64_encoded_size(bytes.size()) + tail.size(), '\0');
    char* p = m.data();
    std::memcpy(p, head.data(), head.size());
    p = base64_encode_into(bytes, p + head.size());
    std::memcpy(p, tail.data(), tail.size());
    return m;
}

Json exit_message(int code) {
    Json m = Json::object();
    m["type"] = "exit";
    m["code"] = code;
    return m;
}

// If the chunk would exceed the cap, everything already buffered counts as discarded and is
// replaced by kBackpressureNotice, then the chunk is appended. The result can therefore pass the
// cap by the notice plus one chunk. For example, a buffer at cap minus 10 plus a 100-byte chunk
// adds cap minus 10 to discarded.
void append_capped(std::string& buffer, std::string_view chunk, std::size_t& discarded) {
    if (buffer.size() + chunk.size() > kBackpressureCap) {
        discarded += buffer.size();
        buffer.clear();
        buffer.append(kBackpressureNotice);
    }
    // Grown once to the most it can hold, not by doubling: no copy of what
    // waits as a fast shell fills it; pages untouched cost no memory.
    if (buffer.capacity() < buffer.size() + chunk.size()) buffer.reserve(kBackpressureCap + kReadSize);
    buffer.append(chunk);
}

void pty_reader_loop(Reader reader, std::shared_ptr<PendingOutput> pending,
                     std::chrono::steady_clock::time_point started, std::shared_ptr<ReadStop> stop) {
    std::vector<char> area(kReadSize);
    std::size_t discarded = 0;
    bool first = true;
    for (;;) {
        // A read error or a zero-byte read ends the loop, and so ends the reader thread.
        auto n = reader.read(area.data(), area.size(), stop.get());
        if (!n) {
            log::debug(kTarget, "pty reader ended: {}", n.error());
            break;
        }
        if (*n == 0) break;
        if (first) {
            first = false;
            log::info(kTarget, "pty first byte after {}ms", whole_ms_since(started));
        }
        std::unique_lock lock(pending->mutex);
        // At the cap, wait for the flusher to take what waits, unless its send
        // has been held up long enough to say the page is behind.
        while (pending->buffer.size() + *n > kBackpressureCap && !pending->flusher_ended) {
            if (!pending->sending) {
                pending->taken.wait(lock);
                continue;
            }
            auto behind = pending->send_started + kSendHeldUp;
            if (std::chrono::steady_clock::now() >= behind) break;
            pending->taken.wait_until(lock, behind);
        }
        append_capped(pending->buffer, std::string_view(area.data(), *n), discarded);
    }
    // Discards are reported once, as a total, when the reader ends.
    if (discarded > 0) log::warn(kTarget, "pty backpressure: dropped {} bytes (cap {})", discarded, kBackpressureCap);
}

void pty_flusher_loop(std::shared_ptr<PendingOutput> pending, std::shared_ptr<Channel> channel) {
    // However it ends, a reader waiting at the cap must not wait on.
    struct Ended {
        PendingOutput& p;
        // This runs on every return, so a reader blocked at the cap is always released.
        ~Ended() {
            {
                std::lock_guard lock(p.mutex);
                p.flusher_ended = true;
            }
            p.taken.notify_all();
        }
    } ended{*pending};
    // The taken buffer goes back to the reader emptied, with its room.
    std::string chunk;
    for (;;) {
        std::this_thread::sleep_for(kFlushPeriod);
        chunk.clear();
        {
            std::lock_guard lock(pending->mutex);
            if (pending->buffer.empty()) {
                // It returns on done only with an empty buffer, so everything buffered before done
                // goes out first.
                if (pending->done) return;
                continue;
            }
            chunk.swap(pending->buffer);
        }
        // A reader waiting at the cap resumes as soon as the buffer is taken, before the send.
        pending->taken.notify_all();
        std::string message = data_message(chunk);
        {
            std::lock_guard lock(pending->mutex);
            // Setting sending and notifying turns a reader's untimed wait into one bounded by
            // kSendHeldUp.
            pending->sending = true;
            pending->send_started = std::chrono::steady_clock::now();
        }
        pending->taken.notify_all();
        auto sent = channel->send_text(std::move(message));
        {
            std::lock_guard lock(pending->mutex);
            pending->sending = false;
        }
        if (!sent) {
            log::debug(kTarget, "pty flusher exiting, channel closed: {}", sent.error());
            return;
        }
    }
}

void pty_waiter_loop(process::Child child, std::thread reader, std::thread flusher,
                     std::shared_ptr<PendingOutput> pending, std::shared_ptr<Channel> channel) {
    int code;
    // A failed wait is reported as exit code -1.
    if (auto status = child.wait(); status) {
        code = exit_code_of(*status);
    } else {
        log::warn(kTarget, "pty child wait failed: {}", status.error());
        code = -1;
    }
    // The reader is joined first so no bytes arrive after done. The flusher is then joined, and
    // take_all collects anything it did not send, such as after the channel closed. The exit
    // message is always sent last.
    if (reader.joinable()) reader.join();
    if (!pending->reader_failure.empty())
        log::error(kTarget, "pty reader thread panicked: {}", pending->reader_failure);
    {
        std::lock_guard lock(pending->mutex);
        pending->done = true;
    }
    if (flusher.joinable()) flusher.join();
    std::string rest = take_all(*pending);
    if (!rest.empty()) {
        if (auto sent = channel->send_text(data_message(rest)); !sent)
            log::debug(kTarget, "pty final-data send failed (channel closed): {}", sent.error());
    }
    if (auto sent = channel->send(exit_message(code)); !sent)
        log::debug(kTarget, "pty exit send failed (channel closed): {}", sent.error());
}

}  // namespace kelto::pty
