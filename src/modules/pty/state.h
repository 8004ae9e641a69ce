// The terminal sessions of the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/process/process.h"
#include "platform/pty/pty.h"

namespace kelto::pty {

// One open terminal, shared by the session table and the command calls
// working on it. Each handle has a lock of its own, held for one kill, one
// write or one resize.
struct PtySession {
    PtySession(process::Killer k, Writer w, Master m, std::shared_ptr<ReadStop> stop)
        : killer(std::move(k)), writer(std::move(w)), master(std::move(m)), reader_stop(std::move(stop)) {}

    std::mutex killer_mutex;
    process::Killer killer;
    std::mutex writer_mutex;
    Writer writer;
    std::mutex master_mutex;
    Master master;
    // Tells the reader thread to let go of its handle of the master, so
    // that a closed session hangs its terminal up even when some process on
    // it ignores SIGHUP.
    std::shared_ptr<ReadStop> reader_stop;
};

class PtyState {
public:
    PtyState() = default;
    PtyState(const PtyState&) = delete;
    PtyState& operator=(const PtyState&) = delete;

    std::shared_mutex sessions_mutex;
    std::map<std::uint32_t, std::shared_ptr<PtySession>> sessions;
    std::atomic<std::uint32_t> next_id{1};
};

}  // namespace kelto::pty
