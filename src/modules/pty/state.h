// The terminal sessions of the application.
#pragma once

namespace kelto::pty {

class PtyState {
public:
    PtyState() = default;
    PtyState(const PtyState&) = delete;
    PtyState& operator=(const PtyState&) = delete;
};

}  // namespace kelto::pty
