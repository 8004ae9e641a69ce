// Replacing a whole file in one step: the content goes to a temporary file
// beside it, which is renamed over it, so readers see the old or the whole
// new content, never part of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::files {

struct WriteOptions {
    // The temporary file: `temp_name` (a path beside the file), or
    // "{file}.tmp-" when empty. With `unique_temp` six random characters
    // follow it, so two writers at once never share one. A temporary file
    // of a fixed name is ours: whatever sits there (a crash's leftover, a
    // planted link) is unlinked and the file made afresh. Either way it is
    // created exclusively, never opened through a link.
    std::string temp_name;
    bool unique_temp = true;
    // The file's permission bits: exactly these; when unset, those of the
    // regular file it replaces (a link is not followed for them), else 0666
    // less the umask.
    std::optional<mode_t> mode;
    // Flushed to the device before the rename, so that a crash, too, leaves
    // the old or the whole new content.
    bool sync = true;
    // A file that already holds the content is left as it is, its bits set
    // to `mode`.
    bool only_if_changed = false;
    // The folder is flushed after the rename too, so the new name itself
    // survives a crash.
    bool sync_folder = false;
};

enum class Step { create, write, sync, close, rename };

struct WriteFailure {
    Step step;
    // The temporary file; for a failed create of a unique one, its prefix.
    std::string path;
    int error;  // an errno, or kWroteNothing (common/fd_io.h)
};

// Writes `content` into `file`; no temporary file stays behind a failure.
std::optional<WriteFailure> write_atomically(const std::filesystem::path& file, std::string_view content,
                                             const WriteOptions& options = {});

// The same with the failure as its system error text.
Status write_file_atomically(const std::filesystem::path& file, std::string_view content,
                             const WriteOptions& options = {});

// Removes the unique temporary files that writes of `file` left behind when
// they were killed: regular files in its folder named "{file}.tmp-" and six
// characters of the random suffix, nothing else, and none that a write
// still under way holds (its lock lasts until its rename). Returns how many
// went.
int remove_leftover_temporaries(const std::filesystem::path& file);

}  // namespace kelto::files
