// The system keyring: the Secret Service of the session bus, reached through
// libsecret. One item per (service, account), with attributes "service" and
// "account". Nothing here keeps, logs or writes a secret value; every read
// asks the Secret Service again. A locked keyring is reported as a failure,
// never as a missing item. Only where prompts are allowed (a display is
// there) does a call let the Secret Service show the desktop's prompt to
// unlock the keyring or create the default one, waiting for it at most the
// prompt limit while the service keeps answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelto::keychain {

// Off until the program says a display is there; the limit bounds the
// wait for one prompt.
void allow_prompts(bool allowed, std::chrono::milliseconds limit = std::chrono::minutes(2));

// Keyring calls wait in one line. A call that finds the Secret Service
// stalled (it leaves a probe unanswered for a few seconds), or whose prompt
// is dismissed or not answered, fails every call queued by then with its
// own text, at once, instead of leaving them to wait or ask again. A queue
// takes a call's place as it accepts the call and runs the call at it; a
// call run at none takes its place as it starts.
using Place = std::uint64_t;
Place take_place();

// The calling thread's keyring calls run at `place` while this lives.
class AtPlace {
public:
    explicit AtPlace(Place place);
    ~AtPlace();
    AtPlace(const AtPlace&) = delete;
    AtPlace& operator=(const AtPlace&) = delete;

private:
    Place previous_;
};

struct Entry {
    std::string service;
    std::string account;
};

// Refuses an empty service ("Attribute service is invalid: cannot be
// empty") or an empty account (the same with "user"); the service is named
// when both are empty.
Result<Entry> open_entry(std::string_view service, std::string_view account);

// The stored value, none when there is no matching item, or the failure
// text ("Couldn't access platform secure storage: …" when the Secret
// Service, its session bus or an unlocked keyring is missing or the service
// does not answer, each saying what the user can do; "Platform secure
// storage failure: …" otherwise; "Data is not UTF-8 encoded").
Result<std::optional<std::string>> read(const Entry& entry);

// Creates the item in the default keyring or replaces the stored value.
Status write(const Entry& entry, std::string_view value);

// True when an item was deleted, false when there was none.
Result<bool> remove(const Entry& entry);

}  // namespace kelto::keychain
