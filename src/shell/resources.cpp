#include "shell/resources.h"

namespace kelto::shell {
namespace {

std::atomic<std::uint32_t> next_rid{1};
std::atomic<std::size_t> alive_count{0};

}  // namespace

Resource::Resource() { ++alive_count; }
Resource::~Resource() { --alive_count; }
std::size_t Resource::alive() { return alive_count.load(); }

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
    if (resource->rid_ == 0) resource->rid_ = next_rid++;
    std::uint32_t rid = resource->rid_;
    entries_[rid] = std::move(resource);
    return rid;
}

bool ResourceTable::close(std::uint32_t rid) { return entries_.erase(rid) != 0; }

void ResourceTable::clear() {
    // Destructors may reach back into GTK and into other resources; the
    // table is empty before they run.
    auto entries = std::move(entries_);
    auto held = std::move(held_);
    entries_.clear();
    held_.clear();
    held.clear();
    entries.clear();
}

}  // namespace kelto::shell
