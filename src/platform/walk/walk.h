// A directory walker that leaves out hidden and ignored entries, the way
// a developer's tools do: ".ignore" files everywhere, and inside a
// repository (a folder holding ".git" or ".jj", or one below it)
// ".gitignore" files, the repository's info/exclude and the user's global
// git excludes file; the ignore files of the folders above the root count
// too. Links are never followed (the root itself is entered when it is a
// link to a folder); errors skip the entry silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::walk {

enum class Kind : std::uint8_t { dir, file, symlink, other };

struct Entry {
    std::string path;          // the root joined with the part below it
    std::size_t rel_offset;    // where the part below the root starts (path.size() for the root)
    Kind kind;                 // of the entry itself, not of a link's target
    bool is_root;

    std::string_view rel() const { return std::string_view(path).substr(rel_offset); }
    std::string_view name() const;
};

struct Settings {
    bool skip_hidden = true;
    std::string ignore_file = ".ignore";      // honoured everywhere
    std::string git_ignore_file = ".gitignore";  // honoured inside a repository
    // Where the user's git configuration lives: the home folder and
    // XDG_CONFIG_HOME (nullopt: unset).
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;
};

enum class Step { go_on, quit };
using Visitor = std::function<Step(const Entry&)>;

// Yields the root, then everything below it depth first, each folder's
// entries in the order the file system lists them. The visitor runs on the
// calling thread; up to default_threads() - 1 others list folders ahead.
void walk(const std::string& root, const Settings& settings, const Visitor& visit);

// The same entries on `threads` workers sharing one work queue; each
// worker gets its own visitor from `make_visitor` (one more is made on the
// calling thread, for the root). A visitor that answers quit stops every
// worker. Returns once all workers have finished.
void walk_parallel(const std::string& root, const Settings& settings, unsigned threads,
                   const std::function<Visitor()>& make_visitor);

// The processors this process may run on (its affinity mask and CPU
// quota), at most 12; 1 when the system reports none.
unsigned default_threads();

// open(2) for paths of any length: a path longer than the system takes
// in one call is opened a piece at a time.
int open_path(const std::string& path, int flags);

}  // namespace kelto::walk
