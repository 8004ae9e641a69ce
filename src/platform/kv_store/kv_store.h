// Named JSON key-value stores, one file each in one folder: loaded on first
// use, shared by every caller, saved shortly after each change and on
// request, always by replacing the whole file so that a crash leaves the old
// store or the new one; the temporary file such a crash leaves goes when the
// store is next loaded or saved. Keys keep the order in which they were
// first set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace kelto::kv_store {

// A store name is one file name in the folder: not empty, not "." or "..",
// without "/" or NUL.
Status check_name(std::string_view name);

class Folder;

// One store. Every member is safe to call from any thread.
class Store {
public:
    const std::string& name() const { return name_; }

    void set(const std::string& key, Json value);
    std::optional<Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    // False when the key was not there.
    bool erase(const std::string& key);
    void clear();
    // Back to the defaults it was loaded with (empty when none).
    void reset();
    std::vector<std::string> keys() const;
    Json values() const;   // [value, ...]
    Json entries() const;  // [[key, value], ...]
    std::size_t length() const;

    // Writes the store now.
    Status save();
    // Reads the file again; changes not yet saved are dropped.
    Status reload();

    Store(Folder& folder, std::string name, std::filesystem::path file, Json defaults);

private:
    friend class Folder;
    Status load_locked();
    void changed_locked();
    // Writes when something changed since the last write.
    Status save_if_changed();

    Folder& folder_;
    const std::string name_;
    const std::filesystem::path file_;
    const Json defaults_;
    mutable std::mutex mutex_;  // data_ and the counters
    std::mutex save_mutex_;     // one write at a time, in the order of the data
    Json data_ = Json::object();
    std::uint64_t version_ = 0;
    std::uint64_t saved_version_ = 0;
};

// The stores of one folder. A change is saved `delay` after the first
// change that is not yet saved; destroying the folder saves what is left.
class Folder {
public:
    explicit Folder(std::filesystem::path dir, std::chrono::milliseconds delay = std::chrono::milliseconds(100));
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // The store of this name, read from its file on first use. `defaults`
    // fill a store whose file does not exist yet and are what `reset` goes
    // back to; they count only for the call that loads the store.
    Result<std::shared_ptr<Store>> open(std::string_view name, const Json& defaults = Json::object());
    // The store when it is already loaded.
    std::shared_ptr<Store> loaded(std::string_view name) const;
    // Saves every store with unsaved changes (at exit).
    Status save_all();

private:
    friend class Store;
    void schedule(const std::string& name);
    void saver_loop();

    const std::filesystem::path dir_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
    std::map<std::string, std::chrono::steady_clock::time_point> due_;
    bool stopping_ = false;
    std::thread saver_;
};

}  // namespace kelto::kv_store
