/*
 * Delivers native messages to channels a page created, in order and with a bound on bytes in
 * flight, and ties each channel's life to the document that opened it. PageLink records its
 * channels weakly and closes every live one when the document ends. PageChannel queues text from
 * any thread and keeps at most one pump posted to the main loop. Each pump hands a batch to the
 * page; the page's receipt frees the batch's bytes, wakes waiting senders and runs the next pump.
 */
#include "shell/channels.h"

#include <fmt/format.h>

#include "common/json.h"
#include "shell/shell_private.h"

namespace kelto::shell {

bool PageLink::open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

std::shared_ptr<Channel> PageLink::channel(std::uint32_t id, const std::shared_ptr<PageLink>& self) {
    auto channel = std::make_shared<PageChannel>(id, self);
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            // Channels their owners have dropped are pruned here, so the list does not grow with
            // every channel a long-lived document opens.
            std::erase_if(channels_, [](const auto& c) { return c.expired(); });
            channels_.push_back(channel);
            return channel;
        }
    }
    // A channel requested after its document closed is returned already closed, so its on_closed
    // callbacks run at once and send fails.
    channel->close();
    return channel;
}

void PageLink::close() {
    std::vector<std::weak_ptr<PageChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Because the list is taken under the same lock that channel() checks closed_ under, a
        // channel made concurrently either lands in this list or is closed at birth.
        channels.swap(channels_);
    }
    listeners.clear();
    resources.clear();
    window = nullptr;
    for (auto& weak : channels) {
        if (auto c = weak.lock()) c->close();
    }
}

Status PageChannel::send(const Json& message) { return send_text(dump_compact(message)); }

Status PageChannel::send_text(std::string text) {
    auto page = page_.lock();
    if (!page) return fail(fmt::format("channel {} is closed: its page is gone", id_));
    const bool on_main = page->shell.impl().loop_.on_main_thread();
    bool start = false;
    {
        std::unique_lock lock(mutex_);
        // An empty channel takes any message, even one larger than kChannelBytesInFlight;
        // otherwise the held bytes plus the new message must stay within the bound.
        auto fits = [&] { return closed_ || held_ == 0 || held_ + text.size() <= kChannelBytesInFlight; };
        if (!fits()) {
            // The page's receipts arrive on the main thread, so it cannot wait.
            if (on_main) return fail(fmt::format("channel {} is full: the page is not keeping up", id_));
            space_.wait(lock, fits);
        }
        if (closed_) return fail(fmt::format("channel {} is closed: its page is gone", id_));
        held_ += text.size();
        if (held_ > peak_) peak_ = held_;
        queue_.push_back(std::move(text));
        // Only a send that finds no pump running posts one, so each channel has a single pump
        // chain and batches keep their order.
        if (!pumping_) pumping_ = start = true;
    }
    if (start) page->shell.impl().loop_.post([self = shared_from_this()] { self->pump(); });
    return {};
}

// Main thread: hands the next batch to the page; the page's receipt frees
// its bytes and sends the next one.
void PageChannel::pump() {
    auto page = page_.lock();
    std::string batch;
    std::size_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || queue_.empty() || !page || !page->open()) {
            pumping_ = false;
            return;
        }
        std::string head = fmt::format("[{},[", id_);
        std::size_t count = 0;
        for (const auto& m : queue_) {
            // A batch takes messages while they fit in kChannelBatchBytes, but always at least
            // one. For example, queued sizes of 600 KiB, 300 KiB and 200 KiB give a first batch of
            // two messages (900 KiB).
            if (count > 0 && bytes + m.size() > kChannelBatchBytes) break;
            bytes += m.size();
            ++count;
        }
        // Sized once: the messages are copied in a single time.
        batch.reserve(head.size() + bytes + count + 2);
        batch += head;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) batch += ',';
            batch += queue_.front();
            queue_.pop_front();
        }
    }
    batch += "]]";
    auto self = shared_from_this();
    page->shell.impl().deliver(*page->window, *page, "c", std::move(batch), [self, bytes] {
        {
            std::lock_guard lock(self->mutex_);
            // close already reset held_ to 0, so a closed channel does not subtract the batch's
            // bytes again.
            if (!self->closed_) self->held_ -= bytes;
        }
        self->space_.notify_all();
        self->pump();
    });
}

void PageChannel::on_closed(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        callback();
        return;
    }
    callbacks_.push_back(std::move(callback));
}

void PageChannel::close() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        held_ = 0;
        callbacks.swap(callbacks_);
    }
    space_.notify_all();
    for (auto& cb : callbacks) cb();
}

std::size_t PageChannel::peak_bytes() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace kelto::shell
