// Reads a test host's output straight from its descriptor, for sessions
// that stream faster than parsing every line as JSON could follow: the data
// messages of one channel are measured, and decoded when asked, as they come.
// Not kept, a long message is measured as it passes: only its head and last
// bytes are held.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

class ChannelStream {
public:
    // `notice`: data messages that begin with these bytes are counted apart.
    ChannelStream(int fd, int channel, bool keep_bytes, std::string_view notice = {});

    // Reads until the channel's exit message; false at the time-out or the
    // end of the stream.
    bool read_to_exit(std::chrono::milliseconds timeout);

    std::size_t bytes() const { return bytes_; }  // decoded bytes of all data messages
    std::size_t messages() const { return messages_; }
    std::size_t notices() const { return notices_; }
    std::size_t longest_line() const { return longest_; }  // of the data messages
    // When kept: the bytes of all data messages, decoded once the stream is read.
    const std::string& output();
    std::optional<int> exit_code() const { return exit_code_; }
    const std::vector<std::string>& other_lines() const { return others_; }

private:
    void feed(std::string_view got);
    void take_line(std::string_view line);
    void measure(std::string_view head, std::string_view last, std::size_t length);
    void keep_last(std::string_view piece);

    int fd_;
    bool keep_;
    std::string data_head_, exit_head_, notice_prefix_;
    std::string line_;  // the line so far; only its head while a data message is counted
    std::size_t head_room_ = 0;
    bool counting_ = false;
    std::size_t length_ = 0;  // of the counted line
    std::string last_;        // its last five bytes
    std::size_t bytes_ = 0, messages_ = 0, notices_ = 0, longest_ = 0;
    std::vector<std::string> kept_;  // Base64 of each data message, decoded late
    std::string output_;
    std::optional<int> exit_code_;
    std::vector<std::string> others_;
};

}  // namespace kelto::testing
