#include "platform/walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "platform/glob/ignore.h"
#include "platform/walk/git_config.h"
#include "platform/walk/processors.h"

namespace kelto::walk {
namespace {

using glob::IgnoreFile;
using glob::IgnoreMatch;

using Fd = UniqueFd;

// Reads what remains of a file; nullopt when reading fails.
std::optional<std::string> read_all(int fd) {
    if (fd < 0) return std::nullopt;
    std::string out;
    if (kelto::read_all(fd, out) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> read_file_at(int dirfd, const char* name) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return read_all(fd.get());
}

std::optional<std::string> read_file(const std::string& path) {
    Fd fd(open_path(path, O_RDONLY | O_NOCTTY));
    return read_all(fd.get());
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Sets `out` to the child's path, reusing its storage.
void set_child_path(std::string& out, const std::string& dir, std::string_view name) {
    out.assign(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out;
    set_child_path(out, dir, name);
    return out;
}

std::string resolve(const std::string& base_dir, std::string_view p) {
    if (!p.empty() && p[0] == '/') return std::string(p);
    return join(base_dir, p);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Where an ignore file's patterns are rooted, relative to the walk: a
// folder at or below the root drops its own part of the relative path; a
// folder above it puts the root's place in it first.
struct Base {
    std::string lead;      // above the root: the root relative to the folder
    std::size_t skip = 0;  // at or below: the folder's relative part and "/"
    bool above = false;

    std::string_view relative(std::string_view rel, std::string& scratch) const {
        if (!above) return rel.substr(skip);
        scratch.assign(lead);
        if (!scratch.empty()) scratch += '/';
        scratch.append(rel);
        return scratch;
    }
};

struct Repo {
    Base base;
    IgnoreFile exclude;
};

struct Node {
    std::shared_ptr<const Node> parent;
    Base base;
    IgnoreFile dot_ignore;
    IgnoreFile git_ignore;  // empty outside a repository
    bool in_repo = false;
    // The folder holds ".git" or ".jj": the .gitignore files above it are
    // another repository's and do not apply.
    bool repo_top = false;
    std::shared_ptr<const Repo> repo;
};

// One walk's fixed part: the settings and the global excludes file.
struct Context {
    const Settings& settings;
    std::size_t rel_offset;
    IgnoreFile global;

    explicit Context(const Settings& s, std::size_t offset) : settings(s), rel_offset(offset) {}
};

IgnoreFile load_global(const Settings& s) {
    const bool has_home = s.home && !s.home->empty();
    std::optional<std::string> config_dir;
    if (s.xdg_config_home && !s.xdg_config_home->empty()) {
        config_dir = *s.xdg_config_home;
    } else if (has_home) {
        config_dir = join(*s.home, ".config");
    }
    std::optional<std::string> file;
    const auto consider = [&](const std::string& config) {
        if (auto text = read_file(config)) {
            if (auto v = git_config_value(*text, "core.excludesfile")) file = *v;
        }
    };
    if (config_dir) consider(join(*config_dir, "git/config"));
    if (has_home) consider(join(*s.home, ".gitconfig"));
    if (file) {
        if (file->starts_with("~/") && has_home) *file = join(*s.home, file->substr(2));
    } else if (config_dir) {
        file = join(*config_dir, "git/ignore");
    }
    if (!file || file->empty()) return {};
    auto text = read_file(*file);
    return text ? IgnoreFile::parse(*text) : IgnoreFile{};
}

// The exclude file of the repository whose ".git" entry sits in `dir`.
IgnoreFile load_exclude(const std::string& dir, int dirfd, bool git_is_dir) {
    std::string git_dir = join(dir, ".git");
    if (!git_is_dir) {
        // A worktree: ".git" is a file naming the real folder.
        auto text = read_file_at(dirfd, ".git");
        if (!text) return {};
        std::string_view line = trim(std::string_view(*text).substr(0, text->find('\n')));
        if (!line.starts_with("gitdir:")) return {};
        git_dir = resolve(dir, trim(line.substr(7)));
        if (auto common = read_file(join(git_dir, "commondir"))) {
            git_dir = resolve(git_dir, trim(*common));
        }
    }
    auto text = read_file(join(git_dir, "info/exclude"));
    return text ? IgnoreFile::parse(*text) : IgnoreFile{};
}

struct Child {
    std::uint32_t name_at;  // into the listing's names
    std::uint32_t name_size;
    Kind kind;
};

struct Markers {
    bool ignore = false, gitignore = false, git = false, git_is_dir = false, jj = false;
};

Kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return Kind::dir;
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISLNK(mode)) return Kind::symlink;
    return Kind::other;
}

void note_marker(std::string_view name, Kind kind, Markers& m, const Settings& s) {
    if (name == s.ignore_file) m.ignore = true;
    else if (name == s.git_ignore_file) m.gitignore = true;
    else if (name == ".git") {
        m.git = true;
        m.git_is_dir = kind == Kind::dir;
    } else if (name == ".jj") m.jj = true;
}

// A new ignore node for a folder when it brings ignore files or a
// repository; otherwise its parent's node serves.
std::shared_ptr<const Node> node_for(const std::shared_ptr<const Node>& parent, const Markers& m, int dirfd,
                                     const std::string& dir, Base base, const Settings& s) {
    const bool parent_in_repo = parent && parent->in_repo;
    const bool in_repo = parent_in_repo || m.git || m.jj;
    const bool git_ignore = in_repo && m.gitignore;
    if (!m.ignore && !git_ignore && in_repo == parent_in_repo && !m.git) return parent;
    auto node = std::make_shared<Node>();
    node->parent = parent;
    node->base = base;
    node->in_repo = in_repo;
    node->repo = parent ? parent->repo : nullptr;
    if (m.ignore) {
        if (auto text = read_file_at(dirfd, s.ignore_file.c_str())) node->dot_ignore = IgnoreFile::parse(*text);
    }
    if (git_ignore) {
        if (auto text = read_file_at(dirfd, s.git_ignore_file.c_str())) node->git_ignore = IgnoreFile::parse(*text);
    }
    if (m.git || m.jj) {
        auto repo = std::make_shared<Repo>();
        repo->base = base;
        if (m.git) repo->exclude = load_exclude(dir, dirfd, m.git_is_dir);
        node->repo = std::move(repo);
        node->repo_top = true;
    }
    return node;
}

bool ignored(const Context& cx, const Node* node, std::string_view rel, bool is_dir) {
    if (!node) return false;
    std::string scratch;
    bool past_repo_top = false;
    for (const Node* n = node; n; n = n->parent.get()) {
        const bool git_applies = !past_repo_top && !n->git_ignore.empty();
        past_repo_top = past_repo_top || n->repo_top;
        if (n->dot_ignore.empty() && !git_applies) continue;
        const std::string_view path = n->base.relative(rel, scratch);
        IgnoreMatch m = n->dot_ignore.match(path, is_dir);
        if (m == IgnoreMatch::none && git_applies) m = n->git_ignore.match(path, is_dir);
        if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    if (node->in_repo && node->repo) {
        const std::string_view path = node->repo->base.relative(rel, scratch);
        IgnoreMatch m = node->repo->exclude.match(path, is_dir);
        if (m == IgnoreMatch::none) m = cx.global.match(path, is_dir);
        return m == IgnoreMatch::ignore;
    }
    return false;
}

// Lists a folder: its visible entries, and the ignore node for them.
struct Listing {
    std::string names;  // every child's name, one after another
    std::vector<Child> children;
    std::shared_ptr<const Node> node;

    std::string_view name(const Child& c) const { return std::string_view(names).substr(c.name_at, c.name_size); }
};

// One getdents64 record; the kernel's own layout (glibc declares no type
// for it).
struct LinuxDirent {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// getdents64 straight into a buffer of our own: opendir would add an fcntl,
// an fstat and an allocation for every folder.
bool list_dir(const Context& cx, const std::string& path, bool is_root, const std::shared_ptr<const Node>& parent,
              Listing& out) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    Fd fd(open_path(path, flags));
    if (fd.get() < 0) return false;
    alignas(LinuxDirent) char buf[32768];
    Markers m;
    out.names.clear();
    out.children.clear();
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const LinuxDirent*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            Kind kind;
            switch (e->d_type) {
                case DT_DIR: kind = Kind::dir; break;
                case DT_REG: kind = Kind::file; break;
                case DT_LNK: kind = Kind::symlink; break;
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    kind = kind_of(st.st_mode);
                    break;
                }
                default: kind = Kind::other;
            }
            const std::size_t size = std::strlen(name);
            if (name[0] == '.') {
                note_marker(std::string_view(name, size), kind, m, cx.settings);
                if (cx.settings.skip_hidden) continue;
            }
            out.children.push_back(Child{static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(size), kind});
            out.names.append(name, size);
        }
    }
    Base base;
    if (!is_root) base.skip = path.size() - cx.rel_offset + 1;
    out.node = node_for(parent, m, fd.get(), path, base, cx.settings);
    return true;
}

// The ignore nodes of the folders above the root, nearest last.
std::shared_ptr<const Node> above_root(const Context& cx, const std::string& root) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return nullptr;
    const std::string abs = real;
    std::free(real);
    std::vector<std::string> ancestors;  // "/" first
    for (std::string p = abs; p != "/";) {
        p = parent_of(p);
        ancestors.push_back(p);
    }
    std::reverse(ancestors.begin(), ancestors.end());
    std::shared_ptr<const Node> node;
    for (const std::string& dir : ancestors) {
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        Markers m;
        const auto probe = [&](const std::string& name) {
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) note_marker(name, kind_of(st.st_mode), m, cx.settings);
        };
        probe(cx.settings.ignore_file);
        probe(cx.settings.git_ignore_file);
        probe(".git");
        probe(".jj");
        Base base;
        base.above = true;
        base.lead = dir == "/" ? abs.substr(1) : abs.substr(dir.size() + 1);
        node = node_for(node, m, fd.get(), dir, base, cx.settings);
    }
    return node;
}

std::size_t rel_offset_of(const std::string& root) { return root.size() + (root.empty() || root.back() != '/' ? 1 : 0); }

Entry root_entry(const std::string& root) {
    Entry e{root, root.size(), Kind::other, true};
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) e.kind = kind_of(st.st_mode);
    return e;
}

void prepare(Context& cx, const std::string& root, std::shared_ptr<const Node>& above) {
    above = above_root(cx, root);
    cx.global = load_global(cx.settings);
}

// A folder of the sequential walk, listed by whichever thread gets to it
// first: the walk itself or a helper listing ahead of it.
struct Folder {
    std::string path;
    std::shared_ptr<const Node> parent_node;
    bool is_root = false;
    enum class State : std::uint8_t { waiting, taken, done };
    State state = State::waiting;  // under the read-ahead's lock
    bool by_helper = false;
    bool listed = false;  // the folder could be opened
    Listing listing;      // the children the ignore rules keep
    std::vector<std::shared_ptr<Folder>> subfolders;  // one per folder among them, in order
};

// Lists a folder and drops the children the ignore rules leave out.
void list_folder(const Context& cx, Folder& f) {
    Listing& l = f.listing;
    if (!list_dir(cx, f.path, f.is_root, f.parent_node, l)) return;
    std::string path;
    std::size_t kept = 0;
    for (const Child& c : l.children) {
        set_child_path(path, f.path, l.name(c));
        const bool is_dir = c.kind == Kind::dir;
        if (ignored(cx, l.node.get(), std::string_view(path).substr(cx.rel_offset), is_dir)) continue;
        l.children[kept++] = c;
        if (is_dir) {
            auto sub = std::make_shared<Folder>();
            sub->path = path;
            sub->parent_node = l.node;
            f.subfolders.push_back(std::move(sub));
        }
    }
    l.children.resize(kept);
    f.listed = true;
}

// Helpers that list the folders of a sequential walk before it reaches
// them, nearest to the walk's place first (a stack fed with each listed
// folder's subfolders, first on top). The walk still lists a folder itself
// when no helper has taken it, so it never waits on a queue; it waits only
// for a folder a helper is listing. The helpers stay at most kAhead
// folders ahead, so a walk cut short wastes little and holds little.
class ReadAhead {
public:
    ReadAhead(const Context& cx, unsigned helpers) : cx_(cx) {
        for (unsigned i = 0; i < helpers; ++i) {
            try {
                team_.emplace_back([this] { help(); });
            } catch (...) {
                break;  // fewer helpers, or none: the walk lists alone
            }
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead() {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : team_) t.join();
    }

    // A listed folder's subfolders, for the helpers.
    void offer(const Folder& f) {
        if (team_.empty() || f.subfolders.empty()) return;
        {
            std::lock_guard lock(mu_);
            push_subfolders(f);
        }
        wake_helpers(f.subfolders.size());
    }

    // Returns once `f` is listed: by the walk now, or by the helper that
    // took it.
    void ready(const std::shared_ptr<Folder>& f) {
        std::unique_lock lock(mu_);
        if (f->state == Folder::State::waiting) {
            f->state = Folder::State::taken;
            lock.unlock();
            list_folder(cx_, *f);
            lock.lock();
            f->state = Folder::State::done;
            lock.unlock();
            offer(*f);
            return;
        }
        awaited_ = f.get();
        done_cv_.wait(lock, [&] { return f->state == Folder::State::done; });
        awaited_ = nullptr;
        if (f->by_helper && ahead_-- == kAhead) {
            lock.unlock();
            work_cv_.notify_one();
        }
    }

private:
    static constexpr std::size_t kAhead = 2048;

    // One wake-up for each folder to take, not every helper for each.
    void wake_helpers(std::size_t folders) {
        for (std::size_t i = 0; i < std::min(folders, team_.size()); ++i) work_cv_.notify_one();
    }

    // Under the lock; the first on top.
    void push_subfolders(const Folder& f) {
        for (auto it = f.subfolders.rbegin(); it != f.subfolders.rend(); ++it) stack_.push_back(*it);
    }

    void help() {
        for (;;) {
            std::shared_ptr<Folder> f;
            {
                std::unique_lock lock(mu_);
                for (;;) {
                    if (quit_) return;
                    // Folders the walk listed itself are passed over.
                    while (!stack_.empty() && stack_.back()->state != Folder::State::waiting) stack_.pop_back();
                    if (!stack_.empty() && ahead_ < kAhead) break;
                    work_cv_.wait(lock);
                }
                f = std::move(stack_.back());
                stack_.pop_back();
                f->state = Folder::State::taken;
                f->by_helper = true;
                ++ahead_;
            }
            try {
                list_folder(cx_, *f);
            } catch (...) {
                // Left out, as a folder that could not be read.
                f->listed = false;
            }
            bool awaited;
            std::size_t pushed;
            {
                // Its subfolders go on the stack before the walk may take
                // them out of it.
                std::lock_guard lock(mu_);
                try {
                    push_subfolders(*f);
                } catch (...) {
                    // Out of memory: the walk lists those itself.
                }
                f->state = Folder::State::done;
                awaited = awaited_ == f.get();
                pushed = f->subfolders.size();
            }
            if (awaited) done_cv_.notify_one();
            wake_helpers(pushed);
        }
    }

    const Context& cx_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::vector<std::shared_ptr<Folder>> stack_;
    std::size_t ahead_ = 0;  // taken by helpers and not yet reached by the walk
    const Folder* awaited_ = nullptr;  // the one the walk waits for
    bool quit_ = false;
    std::vector<std::thread> team_;
};

}  // namespace

std::string_view Entry::name() const {
    const std::string_view p = path;
    std::size_t end = p.size();
    while (end > 1 && p[end - 1] == '/') --end;
    const std::size_t slash = p.rfind('/', end - 1);
    return p.substr(slash == std::string_view::npos ? 0 : slash + 1, end - (slash == std::string_view::npos ? 0 : slash + 1));
}

int open_path(const std::string& path, int flags) {
    flags |= O_CLOEXEC;
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    constexpr std::size_t kPiece = PATH_MAX - 256;
    if (path.size() < kPiece) return ::open(path.c_str(), flags);
    // Step through the path in pieces that each fit in one call.
    int dirfd = path[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    std::size_t pos = path[0] == '/' ? 1 : 0;
    for (;;) {
        if (path.size() - pos < kPiece) {
            const int fd = ::openat(dirfd, path.c_str() + pos, flags);
            const int err = errno;
            if (dirfd >= 0) ::close(dirfd);
            errno = err;
            return fd;
        }
        std::size_t cut = path.rfind('/', pos + kPiece);
        if (cut == std::string::npos || cut <= pos) {
            if (dirfd >= 0) ::close(dirfd);
            errno = ENAMETOOLONG;
            return -1;
        }
        const std::string piece = path.substr(pos, cut - pos);
        const int next = ::openat(dirfd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        if (dirfd >= 0) ::close(dirfd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dirfd = next;
        pos = cut + 1;
    }
}

unsigned default_threads() {
    const std::optional<unsigned> n = usable_processors();
    return !n || *n == 0 ? 1 : std::min(*n, 12u);
}

void walk(const std::string& root, const Settings& settings, const Visitor& visit) {
    Context cx(settings, rel_offset_of(root));
    std::shared_ptr<const Node> above;
    prepare(cx, root, above);
    if (visit(root_entry(root)) == Step::quit) return;

    auto top = std::make_shared<Folder>();
    top->path = root;
    top->parent_node = above;
    top->is_root = true;
    list_folder(cx, *top);
    if (!top->listed) return;
    // Helpers only for a tree with folders to list ahead.
    const unsigned helpers = top->subfolders.empty() ? 0 : default_threads() - 1;
    ReadAhead ahead(cx, helpers);
    ahead.offer(*top);

    struct Frame {
        std::shared_ptr<Folder> folder;
        std::size_t next = 0;     // into its children
        std::size_t next_sub = 0;  // into its subfolders
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(top)});
    Entry entry;
    entry.rel_offset = cx.rel_offset;
    entry.is_root = false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        Folder& folder = *frame.folder;
        if (frame.next >= folder.listing.children.size()) {
            stack.pop_back();
            continue;
        }
        const Child& child = folder.listing.children[frame.next++];
        set_child_path(entry.path, folder.path, folder.listing.name(child));
        entry.kind = child.kind;
        if (visit(entry) == Step::quit) return;
        if (child.kind != Kind::dir) continue;
        std::shared_ptr<Folder> sub = std::move(folder.subfolders[frame.next_sub++]);
        ahead.ready(sub);
        if (sub->listed) stack.push_back(Frame{std::move(sub)});
    }
}

void walk_parallel(const std::string& root, const Settings& settings, unsigned threads,
                   const std::function<Visitor()>& make_visitor) {
    Context cx(settings, rel_offset_of(root));
    std::shared_ptr<const Node> above;
    prepare(cx, root, above);
    {
        const Visitor first = make_visitor();
        if (first(root_entry(root)) == Step::quit) return;
    }

    struct Work {
        std::string path;
        std::shared_ptr<const Node> node;
        bool is_root;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Work> queue;  // taken from the back: depth first keeps it short
    std::size_t busy = 0;
    std::atomic<bool> quit{false};
    queue.push_back(Work{root, above, true});

    const auto worker = [&] {
        Visitor visit;
        try {
            visit = make_visitor();
        } catch (...) {
            return;
        }
        Listing listing;
        std::vector<Work> found;
        Entry entry;
        for (;;) {
            Work work;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return quit.load(std::memory_order_relaxed) || !queue.empty() || busy == 0; });
                if (quit.load(std::memory_order_relaxed) || queue.empty()) {
                    cv.notify_all();
                    return;
                }
                work = std::move(queue.back());
                queue.pop_back();
                ++busy;
            }
            try {
                if (list_dir(cx, work.path, work.is_root, work.node, listing)) {
                    const auto visit_child = [&](const Child& child) {
                        set_child_path(entry.path, work.path, listing.name(child));
                        entry.rel_offset = cx.rel_offset;
                        entry.kind = child.kind;
                        entry.is_root = false;
                        if (ignored(cx, listing.node.get(), entry.rel(), child.kind == Kind::dir)) return true;
                        if (visit(entry) == Step::quit) {
                            quit.store(true, std::memory_order_relaxed);
                            return false;
                        }
                        if (child.kind == Kind::dir) found.push_back(Work{entry.path, listing.node, false});
                        return true;
                    };
                    // Folders first, so other workers have them while this one
                    // goes through the files.
                    for (const Child& c : listing.children) {
                        if (c.kind == Kind::dir && (quit.load(std::memory_order_relaxed) || !visit_child(c))) break;
                    }
                    if (!found.empty()) {
                        std::lock_guard lock(mu);
                        for (auto it = found.rbegin(); it != found.rend(); ++it) queue.push_back(std::move(*it));
                        found.clear();
                        cv.notify_all();
                    }
                    for (const Child& c : listing.children) {
                        if (quit.load(std::memory_order_relaxed)) break;
                        if (c.kind != Kind::dir && !visit_child(c)) break;
                    }
                }
            } catch (...) {
                // A folder that could not be handled is left out.
            }
            std::lock_guard lock(mu);
            --busy;
            cv.notify_all();
        }
    };

    std::vector<std::thread> team;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        try {
            team.emplace_back(worker);
        } catch (...) {
            break;
        }
    }
    if (team.empty()) worker();
    for (auto& t : team) t.join();
}

}  // namespace kelto::walk
