// The objects a page makes through the shell (images, menus, menu items,
// tray icons): each is a resource with a process-wide numeric id in the table
// of the page that made it. A page sees only its own table, and the table
// goes with the page (closed window, reload, navigation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace kelto::shell {

class Resource {
public:
    Resource();
    virtual ~Resource();
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    std::uint32_t rid() const { return rid_; }
    // Every resource alive in the process (for leak checks).
    static std::size_t alive();

private:
    friend class ResourceTable;
    std::uint32_t rid_ = 0;
};

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable&) = delete;
    ResourceTable& operator=(const ResourceTable&) = delete;
    ~ResourceTable() { clear(); }

    // Enters a resource; a new one gets the next id, one already known keeps
    // its id. Its id.
    std::uint32_t add(std::shared_ptr<Resource> resource);
    // The resource of this id as a T, or the refusal text.
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint32_t rid, const char* what) const {
        auto it = entries_.find(rid);
        if (it == entries_.end()) return fail(fmt::format("unknown resource id {}", rid));
        auto typed = std::dynamic_pointer_cast<T>(it->second);
        if (!typed) return fail(fmt::format("resource {} is not {}", rid, what));
        return typed;
    }
    bool close(std::uint32_t rid);
    // Every resource of the page that is a T.
    template <class T>
    std::vector<std::shared_ptr<T>> all() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& [rid, r] : entries_)
            if (auto typed = std::dynamic_pointer_cast<T>(r)) out.push_back(std::move(typed));
        return out;
    }
    std::size_t size() const { return entries_.size(); }
    // Keeps an object under a name until the page goes or holds another
    // under that name (an installed menu bar, which undoes itself when
    // dropped).
    void hold(const std::string& name, std::shared_ptr<void> guard) { held_[name] = std::move(guard); }
    // Drops every resource and held object. Main thread.
    void clear();

private:
    std::map<std::uint32_t, std::shared_ptr<Resource>> entries_;
    std::map<std::string, std::shared_ptr<void>> held_;
};

}  // namespace kelto::shell
