// Managed states, registered once each by type for the application's life.
#pragma once

#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace kelto {

class StateRegistry {
public:
    // A second registration of one type is a programming error that stops
    // start-up; it throws so `run` can end the process with the message.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
        if (!inserted) throw std::logic_error(std::string("state ") + typeid(T).name() + " is already managed");
    }

    template <class T>
    T& get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) throw std::logic_error(std::string("state ") + typeid(T).name() + " is not managed");
        return *static_cast<T*>(it->second.get());
    }

    template <class T>
    bool has() const {
        return states_.count(std::type_index(typeid(T))) != 0;
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelto
