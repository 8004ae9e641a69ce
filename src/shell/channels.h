// A page's current document and the ordered channels bound to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "shell/resources.h"

namespace kelto::shell {

class Shell;
class Window;
class PageChannel;

// Bytes a channel may hold between `send` and the page's receipt.
inline constexpr std::size_t kChannelBytesInFlight = 4u << 20;
// Messages are handed to the page in batches of about this size.
inline constexpr std::size_t kChannelBatchBytes = 1u << 20;

// One document of one window. Closed when the window goes or a new
// document begins (reload, navigation); its channels then fail.
struct PageLink {
    PageLink(Shell& shell, Window* window, std::string nonce) : shell(shell), window(window), nonce(std::move(nonce)) {}

    Shell& shell;
    Window* window;  // valid on the main thread while open
    std::string nonce;  // the token the shell issued to this document

    // Main thread only: event listeners by id.
    std::map<std::uint32_t, std::string> listeners;
    // Main thread only: the images, menus and tray icons this page made.
    ResourceTable resources;

    bool open() const;
    std::shared_ptr<Channel> channel(std::uint32_t id, const std::shared_ptr<PageLink>& self);
    // Main thread.
    void close();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<PageChannel>> channels_;
};

class PageChannel : public Channel, public std::enable_shared_from_this<PageChannel> {
public:
    PageChannel(std::uint32_t id, std::weak_ptr<PageLink> page) : id_(id), page_(std::move(page)) {}
    std::uint32_t id() const override { return id_; }
    // Waits while the channel holds its bound, except on the main thread,
    // where a full channel refuses the message instead.
    Status send(const Json& message) override;
    Status send_text(std::string message) override;
    void on_closed(std::function<void()> callback) override;
    void close();

    // The most bytes this channel ever held (for tests and diagnostics).
    std::size_t peak_bytes() const;

private:
    void pump();
    std::uint32_t id_;
    std::weak_ptr<PageLink> page_;
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::deque<std::string> queue_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    bool pumping_ = false;
    bool closed_ = false;
    std::vector<std::function<void()>> callbacks_;
};

// The opener handed with one call: channels bind to the caller's document.
class LinkOpener : public ChannelOpener {
public:
    explicit LinkOpener(std::shared_ptr<PageLink> page) : page_(std::move(page)) {}
    std::shared_ptr<Channel> open(std::uint32_t id) override { return page_->channel(id, page_); }

private:
    std::shared_ptr<PageLink> page_;
};

}  // namespace kelto::shell
