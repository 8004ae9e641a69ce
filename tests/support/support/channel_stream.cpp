#include "support/channel_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/base64.h"

namespace kelto::testing {

ChannelStream::ChannelStream(int fd, int channel, bool keep_bytes, std::string_view notice)
    : fd_(fd), keep_(keep_bytes) {
    std::string head = "{\"channel\":" + std::to_string(channel) + ",\"message\":{\"type\":";
    data_head_ = head + "\"data\",\"data\":\"";
    exit_head_ = head + "\"exit\",\"code\":";
    // Whole groups of three bytes encode to a fixed prefix of the text.
    notice_prefix_ = base64_encode(notice.substr(0, notice.size() / 3 * 3));
    line_.reserve(8u << 20);
}

void ChannelStream::take_line(std::string_view line) {
    if (line.substr(0, data_head_.size()) == data_head_ && line.size() >= data_head_.size() + 3) {
        std::string_view text = line.substr(data_head_.size(), line.size() - data_head_.size() - 3);
        std::size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : !text.empty() && text.back() == '=';
        bytes_ += text.size() / 4 * 3 - pad;
        ++messages_;
        if (line.size() > longest_) longest_ = line.size();
        if (!notice_prefix_.empty() && text.substr(0, notice_prefix_.size()) == notice_prefix_) ++notices_;
        // Kept as it came: the reader does no more per message than the copy.
        if (keep_) kept_.emplace_back(text);
    } else if (line.substr(0, exit_head_.size()) == exit_head_) {
        exit_code_ = std::stoi(std::string(line.substr(exit_head_.size())));
    } else {
        others_.emplace_back(line);
    }
}

const std::string& ChannelStream::output() {
    for (const auto& text : kept_) {
        auto decoded = base64_decode(text);
        if (!decoded) throw std::runtime_error("a data message is not Base64");
        output_ += *decoded;
    }
    kept_.clear();
    return output_;
}

bool ChannelStream::read_to_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string area(1u << 20, '\0');
    while (!exit_code_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd_, area.data(), area.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::string_view got(area.data(), static_cast<std::size_t>(n));
        while (!got.empty()) {
            const void* nl = std::memchr(got.data(), '\n', got.size());
            if (!nl) {
                line_.append(got);
                break;
            }
            std::size_t len = static_cast<const char*>(nl) - got.data();
            if (line_.empty()) {
                take_line(got.substr(0, len));
            } else {
                line_.append(got.substr(0, len));
                take_line(line_);
                line_.clear();
            }
            got.remove_prefix(len + 1);
        }
    }
    return true;
}

}  // namespace kelto::testing
