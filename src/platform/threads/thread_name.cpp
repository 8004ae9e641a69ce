/*
 * Keeps each thread's full name in thread-local storage and can also hand a copy of it to the OS
 * through pthread.
 */
#include "platform/threads/thread_name.h"

#include <pthread.h>

namespace kelto::threads {
namespace {
thread_local std::string tls_name;
}

void set_current_name(std::string_view name, bool tell_os) {
    // The full name is stored before the early return, so `current_name` answers it even when the
    // OS is not told.
    tls_name = std::string(name);
    if (!tell_os) return;
    std::string os_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

const std::string& current_name() { return tls_name; }

}  // namespace kelto::threads
