/*
 * Writes new content into a hidden temporary file in the target's folder, gives it its mode, syncs
 * it and renames it over the target. The temporary is unlinked on any failure, and the error text
 * names the path and the system error.
 */
#include "platform/file_replace/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kelto::file_replace {

namespace {

Status failure(const std::string& what, const std::filesystem::path& path, int err) {
    return fail("cannot " + what + " " + path.string() + ": " + os_error(err));
}

int sync_fd(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

Status replace(const std::filesystem::path& path, std::string_view content, std::optional<mode_t> mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "conf/app.ini" the temporary is "conf/.app.ini.tmp-XXXXXX", and mkostemp replaces the
    // X's. Staying in the same folder keeps the rename on one file system.
    std::string tmp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return failure("create a file beside", path, errno);
    auto discard = [&](Status s) {
        ::unlink(tmp.c_str());
        return s;
    };
    const int written = write_all(fd.get(), content);
    // kWroteNothing is not an errno, so it is reported as EIO.
    if (written != 0) return discard(failure("write", tmp, written == kWroteNothing ? EIO : written));
    if (mode && ::fchmod(fd.get(), *mode) != 0) return discard(failure("set the mode of", tmp, errno));
    if (int err = sync_fd(fd.get())) return discard(failure("sync", tmp, err));
    // Closed before the rename. Without a mode, the file keeps the 0600 bits mkostemp gives it.
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(failure("replace", path, errno));
    // The rename itself survives a crash only once the folder is synced.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)sync_fd(dir.get());
    return {};
}

}  // namespace kelto::file_replace
