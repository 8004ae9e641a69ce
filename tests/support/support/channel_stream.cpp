/*
 * Splits the host's output into lines as it is read and recognizes one channel's data and exit
 * messages by a fixed text head, without parsing JSON. A data message is counted, and its decoded
 * size is worked out from its Base64 length and padding. When kept, its Base64 text is stored and
 * decoded only when output() is asked for. When not kept, a data line that spans reads switches to
 * counting once its head is seen; from then on only the head, the last five bytes and a running
 * length are held. read_to_exit calls feed until an exit message sets exit_code_, and any other
 * line is stored whole.
 */
#include "support/channel_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/base64.h"

namespace kelto::testing {

ChannelStream::ChannelStream(int fd, int channel, bool keep_bytes, std::string_view notice)
    : fd_(fd), keep_(keep_bytes) {
    // The heads must match the host's bytes exactly, with no spaces. A message written any other
    // way lands in other_lines.
    std::string head = "{\"channel\":" + std::to_string(channel) + ",\"message\":{\"type\":";
    data_head_ = head + "\"data\",\"data\":\"";
    exit_head_ = head + "\"exit\",\"code\":";
    // Whole groups of three bytes encode to a fixed prefix of the text.
    notice_prefix_ = base64_encode(notice.substr(0, notice.size() / 3 * 3));
    // A counted line keeps enough text after the head to compare with the notice prefix, and never
    // less than 8 bytes. A 7-byte notice uses its first 6 bytes, which encode to 8 characters.
    head_room_ = data_head_.size() + std::max<std::size_t>(notice_prefix_.size(), 8);
    line_.reserve(1u << 16);
}

// A data message from its first bytes, its last five and its length.
void ChannelStream::measure(std::string_view head, std::string_view last, std::size_t length) {
    // The Base64 length is the line minus the head and the closing three bytes. Example: text
    // "QUI=" has length 4, giving 4/4*3 - 1 = 2 bytes.
    std::size_t text = length - data_head_.size() - 3;
    // The text ends just before the closing "}}.
    const char* end = last.data() + last.size() - 3;
    // Five tail bytes are enough: the last two text characters plus the closing `"}}`. The text
    // length checks keep end[-1] and end[-2] inside the text.
    std::size_t pad = text >= 2 && end[-2] == '=' ? 2 : text >= 1 && end[-1] == '=';
    bytes_ += text / 4 * 3 - pad;
    ++messages_;
    if (length > longest_) longest_ = length;
    std::string_view start = head.substr(data_head_.size());
    if (!notice_prefix_.empty() && start.substr(0, notice_prefix_.size()) == notice_prefix_) ++notices_;
}

void ChannelStream::take_line(std::string_view line) {
    // The size check makes sure the closing three bytes exist before measure subtracts them from
    // the length.
    if (line.substr(0, data_head_.size()) == data_head_ && line.size() >= data_head_.size() + 3) {
        measure(line, line.substr(line.size() - std::min<std::size_t>(line.size(), 5)), line.size());
        // Kept as it came: the reader does no more per message than the copy.
        if (keep_) kept_.emplace_back(line.substr(data_head_.size(), line.size() - data_head_.size() - 3));
    } else if (line.substr(0, exit_head_.size()) == exit_head_) {
        // std::stoi stops at the closing braces after the code. A code that is not a number throws
        // std::invalid_argument.
        exit_code_ = std::stoi(std::string(line.substr(exit_head_.size())));
    } else {
        others_.emplace_back(line);
    }
}

// Holds the last five bytes seen across pieces. A piece of five or more bytes replaces them; a
// shorter piece is appended and trimmed. Example: "abcd" plus "xy" gives "bcdxy".
void ChannelStream::keep_last(std::string_view piece) {
    if (piece.size() >= 5) {
        last_.assign(piece.substr(piece.size() - 5));
        return;
    }
    last_.append(piece);
    if (last_.size() > 5) last_.erase(0, last_.size() - 5);
}

void ChannelStream::feed(std::string_view got) {
    while (!got.empty()) {
        const void* nl = std::memchr(got.data(), '\n', got.size());
        std::size_t len = nl ? static_cast<const char*>(nl) - got.data() : got.size();
        std::string_view piece = got.substr(0, len);
        if (counting_) {
            length_ += piece.size();
            keep_last(piece);
        } else if (line_.empty() && nl) {
            take_line(piece);  // whole within this read: no copy
        } else {
            line_.append(piece);
            // A data message that is only measured keeps its head, not its text.
            if (!keep_ && line_.size() >= head_room_ && line_.compare(0, data_head_.size(), data_head_) == 0) {
                counting_ = true;
                length_ = line_.size();
                keep_last(line_);
                line_.resize(head_room_);
            }
        }
        // With no newline, the line continues in the next read.
        if (!nl) return;
        if (counting_) {
            measure(line_, last_, length_);
            counting_ = false;
            last_.clear();
            line_.clear();
        } else if (!line_.empty()) {
            take_line(line_);
            line_.clear();
        }
        // Skips the piece and its newline.
        got.remove_prefix(len + 1);
    }
}

// Kept texts are cleared once decoded, so repeated calls decode each message only once. Text that
// is not Base64 throws.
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
        // A time-out or a failed poll loops back, and the deadline check ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd_, area.data(), area.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream; a negative value is a read error other than EINTR.
        if (n <= 0) return false;
        feed(std::string_view(area.data(), static_cast<std::size_t>(n)));
    }
    return true;
}

}  // namespace kelto::testing
