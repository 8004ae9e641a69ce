/*
 * Keeps each store as a JSON object in memory behind its own mutex, with a version counter raised
 * on every change. A change puts the store's name into the folder's due map; the folder's one
 * saver thread waits for the earliest deadline and then calls save_if_changed with the folder lock
 * released. A save takes the text and version together under the data lock and writes the file
 * outside it, under save_mutex_. Loading falls back to the defaults when the file is missing, and
 * when its content is unparsable or not an object, after the file is renamed aside.
 */
#include "platform/kv_store/kv_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "platform/files/atomic_write.h"
#include "platform/log/log.h"
#include "common/unique_fd.h"

namespace kelto::kv_store {

namespace {

constexpr std::string_view kTarget = "kelto_lib::store";

// The file's bytes; ENOENT when it does not exist.
int read_file(const std::filesystem::path& path, std::string& out) {
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO; fstat then refuses
    // anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // A zero return means success, so the caller tests the result as an error; ENOENT here is what
    // load_locked takes as a store not yet written.
    if (!fd) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out.clear();
    return read_all(fd.get(), out);
}

// Renames a damaged file to "{name}.damaged", or "{name}.damaged.N" when
// earlier ones are kept; never over an existing file.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
    // The first copy gets ".damaged" and later ones ".damaged.2", ".damaged.3" and so on, so no
    // ".damaged.1" appears; with ".damaged" and ".damaged.2" present, the next one becomes
    // ".damaged.3".
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path aside = file;
        aside += n == 1 ? std::string(".damaged") : ".damaged." + std::to_string(n);
        // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting, and the loop
        // then tries the next name.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        // Any other error ends the search at once instead of trying further names.
        if (errno != EEXIST) return fail(os_error(errno));
    }
    return fail("too many damaged copies are kept");
}

// The temporary files of saves that were killed midway (each save has one
// of its own name). Called only where no save of the store is under way in
// this process: while it is loaded, or with its save lock held.
void remove_leftovers(const std::filesystem::path& file) {
    if (const int n = files::remove_leftover_temporaries(file); n > 0)
        log::info(kTarget, "removed {} temporary file(s) that interrupted saves left beside {}", n, file.string());
}

}  // namespace

// The checks run in this order, so an empty name gets the empty message, and "." gets its own
// message before the "/" test; 255 bytes pass and 256 fail.
Status check_name(std::string_view name) {
    if (name.empty()) return fail("invalid store name: it is empty");
    if (name == "." || name == "..") return fail("invalid store name `" + std::string(name) + "`: it leaves the store folder");
    if (name.find('/') != std::string_view::npos)
        return fail("invalid store name `" + std::string(name) + "`: it must not contain `/`");
    if (name.find('\0') != std::string_view::npos) return fail("invalid store name: it must not contain NUL");
    if (name.size() > 255) return fail("invalid store name: it is longer than 255 bytes");
    return {};
}

// --- Store ------------------------------------------------------------------

Store::Store(Folder& folder, std::string name, std::filesystem::path file, Json defaults)
    : folder_(folder), name_(std::move(name)), file_(std::move(file)), defaults_(std::move(defaults)) {}

// Called with mutex_ held, either from open on a store not yet shared or from reload under
// save_mutex_, so no save of this store is running while leftovers are removed.
Status Store::load_locked() {
    remove_leftovers(file_);
    std::string text;
    if (int err = read_file(file_, text)) {
        // Read errors other than a missing file leave data_ as it was and fail the load.
        if (err != ENOENT) return fail("cannot read the store " + file_.string() + ": " + os_error(err));
        data_ = defaults_;
        return {};
    }
    // With exceptions off, bad text yields a discarded value instead of throwing; valid JSON that
    // is not an object, such as an array, is also treated as damaged.
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        data_ = std::move(parsed);
        return {};
    }
    auto aside = keep_aside(file_);
    // When the rename fails, data_ is left unchanged; in open this means the store is not
    // registered.
    if (!aside) return fail("cannot keep the damaged store " + file_.string() + " aside: " + aside.error());
    log::warn(kTarget, "the store {} was damaged; it is kept as {} and the store starts empty", file_.string(),
              aside->string());
    data_ = defaults_;
    return {};
}

// schedule ignores a name that is already due, so the deadline follows the first unsaved change
// and later changes do not push it back.
void Store::changed_locked() {
    ++version_;
    folder_.schedule(name_);
}

void Store::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    changed_locked();
}

std::optional<Json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

bool Store::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (data_.erase(key) == 0) return false;
    changed_locked();
    return true;
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    // An already empty store is left alone, so no version is added and no save is scheduled.
    if (data_.empty()) return;
    data_ = Json::object();
    changed_locked();
}

void Store::reset() {
    std::lock_guard lock(mutex_);
    if (data_ == defaults_) return;
    data_ = defaults_;
    changed_locked();
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(data_.size());
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

Json Store::values() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& v : data_) out.push_back(v);
    return out;
}

Json Store::entries() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    return out;
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

// save_mutex_ stays held through the file write, so two saves cannot interleave and an older
// snapshot cannot land after a newer one.
Status Store::save() {
    std::lock_guard writing(save_mutex_);
    std::string text;
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        // Indent of 2, non-ASCII kept as is, and invalid UTF-8 replaced rather than thrown on.
        text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
        // The version is taken with the same snapshot as the text; a change made during the write
        // raises version_ above it and stays unsaved. For example, snapshot 5, then set gives 6,
        // saved_version_ becomes 5 and the scheduled save writes 6.
        version = version_;
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return fail("cannot create the store folder " + file_.parent_path().string() + ": " +
                        os_error(ec.value()));
    text += '\n';
    remove_leftovers(file_);
    if (auto s = files::write_file_atomically(file_, text, {.mode = 0600, .sync_folder = true}); !s)
        return fail("cannot save the store " + file_.string() + ": " + s.error());
    std::lock_guard lock(mutex_);
    // saved_version_ only ever rises.
    if (version > saved_version_) saved_version_ = version;
    return {};
}

Status Store::save_if_changed() {
    {
        std::lock_guard lock(mutex_);
        if (saved_version_ == version_) return {};
    }
    return save();
}

Status Store::reload() {
    std::lock_guard writing(save_mutex_);
    // Same lock order as save: save_mutex_ first, then mutex_.
    std::lock_guard lock(mutex_);
    if (auto s = load_locked(); !s) return s;
    // The freshly loaded content counts as saved, so a save already due does not write it back.
    saved_version_ = version_;
    return {};
}

// --- Folder -----------------------------------------------------------------

Folder::Folder(std::filesystem::path dir, std::chrono::milliseconds delay)
    : dir_(std::move(dir)), delay_(delay), saver_([this] { saver_loop(); }) {}

// stopping_ is set under the lock the saver waits with, so the saver cannot miss it; after the
// join, save_all writes whatever was still due.
Folder::~Folder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    saver_.join();
    if (auto s = save_all(); !s) log::warn(kTarget, "cannot save a store: {}", s.error());
}

// The load runs under the folder lock, so two first opens of one name load it once; a later call
// gets the same store, and its defaults are ignored.
Result<std::shared_ptr<Store>> Folder::open(std::string_view name, const Json& defaults) {
    if (auto s = check_name(name); !s) return std::move(s).take_error();
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(name); it != stores_.end()) return it->second;
    auto store = std::make_shared<Store>(*this, std::string(name), dir_ / std::string(name), defaults);
    {
        // load_locked requires the store's mutex, even though no other thread can reach the new
        // store yet.
        std::lock_guard store_lock(store->mutex_);
        if (auto s = store->load_locked(); !s) return std::move(s).take_error();
    }
    stores_.emplace(std::string(name), store);
    return store;
}

std::shared_ptr<Store> Folder::loaded(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : it->second;
}

Status Folder::save_all() {
    std::vector<std::shared_ptr<Store>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, store] : stores_) all.push_back(store);
        // Clearing due_ keeps the saver from writing again what this call saves.
        due_.clear();
    }
    Status result;
    for (auto& store : all)
        if (auto s = store->save_if_changed(); !s && result) result = s;
    return result;
}

void Folder::schedule(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || due_.count(name)) return;
        due_.emplace(name, std::chrono::steady_clock::now() + delay_);
    }
    // Notifying after the unlock lets the saver recompute its wait with the new deadline.
    wake_.notify_all();
}

void Folder::saver_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // A linear scan finds the earliest deadline; after any wake the loop starts over, because
        // a new deadline or a spurious wake may change what is next.
        auto next = due_.begin();
        for (auto it = due_.begin(); it != due_.end(); ++it)
            if (it->second < next->second) next = it;
        if (std::chrono::steady_clock::now() < next->second) {
            wake_.wait_until(lock, next->second);
            continue;
        }
        std::string name = next->first;
        // The entry is removed before saving, so a change made during the save schedules a new
        // one.
        due_.erase(next);
        auto found = stores_.find(name);
        if (found == stores_.end()) continue;
        std::shared_ptr<Store> store = found->second;
        // The shared_ptr keeps the store alive while the folder lock is released, so open and
        // schedule do not wait on the disk.
        lock.unlock();
        try {
            if (auto s = store->save_if_changed(); !s) log::warn(kTarget, "cannot save the store {}: {}", name, s.error());
        } catch (const std::exception& e) {
            log::warn(kTarget, "cannot save the store {}: {}", name, e.what());
        }
        lock.lock();
    }
}

}  // namespace kelto::kv_store
