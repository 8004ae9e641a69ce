// Small helpers for building file trees and calling the file commands.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_client.h"

namespace kelto::fs_test {

// The text a system error reaches the page as, built from strerror.
inline std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file's whole content; empty when it cannot be read.
inline std::string file_text(const std::string& path) { return read_file(path).value_or(""); }

// Writes `bytes`, keeping the mode of a file already there.
inline void put_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

inline void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

inline void make_link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

inline void set_mtime(const std::string& path, time_t sec, long nsec, bool follow = true) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Names in a folder, in the order the folder listing yields them.
inline std::vector<std::string> listing_order(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
}

// One test host shared by the tests of a suite.
class HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = new testing::HostClient(); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    static SortedJson call(const std::string& cmd, const SortedJson& args) { return host_->call(cmd, args); }
    // The value of a successful reply; a failed one fails the test.
    static SortedJson ok(const std::string& cmd, const SortedJson& args) {
        SortedJson r = call(cmd, args);
        EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << " -> " << r.dump();
        return r.contains("ok") ? r["ok"] : SortedJson();
    }
    // The error text of a failed reply; "" when it succeeded.
    static std::string err(const std::string& cmd, const SortedJson& args) {
        SortedJson r = call(cmd, args);
        EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << " -> " << r.dump();
        return r.contains("err") ? r["err"].get<std::string>() : "";
    }
    static testing::HostClient& host() { return *host_; }

    testing::TempDir tmp_;
    static inline testing::HostClient* host_ = nullptr;
};

}  // namespace kelto::fs_test
