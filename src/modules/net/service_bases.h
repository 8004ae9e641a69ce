// The fixed addresses of the default Git service and of the inference
// router. No command changes them; only the headless test host points them
// at its loopback servers, once, before the first call.
#pragma once

#include <string>

namespace kelto::net {

struct ServiceBases {
    std::string gitea;      // default base of the Gitea commands
    std::string hf_router;  // base of every inference-router request
};

const ServiceBases& service_bases();

// Replaces the addresses; call before any command runs.
void set_service_bases(ServiceBases bases);

}  // namespace kelto::net
