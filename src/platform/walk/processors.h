// How many processors this process may use: the processors its affinity
// mask allows, lowered to its cgroup's CPU quota (cgroup v2 "cpu.max",
// v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us"), a quota rounded up.
#pragma once

#include <optional>
#include <string>

namespace kelto::walk {

// nullopt when the system gives no number.
std::optional<unsigned> usable_processors();

// The tightest CPU quota on the way from this process's cgroup up to the
// hierarchy's top, in whole processors; nullopt when none is set. The
// files are read below `root` ("" for the running system):
// proc/self/cgroup, proc/self/mountinfo and the cgroup mounts it names.
std::optional<unsigned> cgroup_cpu_limit(const std::string& root = "");

}  // namespace kelto::walk
