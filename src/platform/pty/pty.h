// Pseudo-terminals: a master/slave pair of a given size, a child started on
// the slave as its controlling terminal, and the master's reader, writer
// and resize.
//
// Every handle of the master shares one non-blocking open file: reads wait
// in poll (so a reader can be told to stop) and writes are bounded in time.
// The kernel hangs the terminal up once every handle of the master is
// closed, whatever processes still hold the slave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/process/process.h"

namespace kelto::pty {

// Wakes a blocked `Reader::read` for good, from any thread.
class ReadStop {
public:
    ReadStop();
    void trigger();
    bool triggered() const { return triggered_.load(std::memory_order_acquire); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;  // an eventfd, readable once triggered
    std::atomic<bool> triggered_{false};
};

class Reader {
public:
    explicit Reader(UniqueFd fd) : fd_(std::move(fd)) {}
    // Waits for output and reads at most `size` bytes: the count read, or 0
    // at the end of the output or once `stop` was triggered; an error
    // otherwise (EIO once the slave side is closed).
    Result<std::size_t> read(char* data, std::size_t size, const ReadStop* stop = nullptr);

private:
    UniqueFd fd_;
    bool busy_ = false;  // the last read came near full: more is likely waiting
};

class Writer {
public:
    Writer() = default;
    explicit Writer(UniqueFd fd) : fd_(std::move(fd)) {}
    // Writes every byte, or fails once `timeout` passes without the rest
    // fitting (the program on the terminal does not read), saying how many
    // were written; those stay written. Other failures are the system's text.
    Status write_all(std::string_view data, std::chrono::milliseconds timeout);

private:
    UniqueFd fd_;
};

class Master {
public:
    Master() = default;
    explicit Master(UniqueFd fd) : fd_(std::move(fd)) {}
    Status resize(std::uint16_t rows, std::uint16_t cols);
    Result<Reader> try_clone_reader() const;
    Result<Writer> take_writer() const;
    int fd() const { return fd_.get(); }

private:
    Result<UniqueFd> duplicate() const;
    UniqueFd fd_;
};

struct Pair {
    Master master;
    UniqueFd slave;
};

// Opens a terminal pair of `rows` by `cols` (pixel size 0).
Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols);

// Starts `command` in a session of its own on `slave`: the slave becomes
// its controlling terminal and its standard input, output and error.
Result<process::Child> spawn_on(process::Command command, const UniqueFd& slave);

// The exit code a terminal's child reports: its exit status, or 1 when a
// signal ended it.
int exit_code_of(const process::ExitStatus& status);

}  // namespace kelto::pty
