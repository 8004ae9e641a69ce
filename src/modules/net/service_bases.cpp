#include "modules/net/service_bases.h"

namespace kelto::net {

namespace {

ServiceBases& bases() {
    static ServiceBases b{"https://code.kelto.app/git", "https://router.huggingface.co/hf-inference"};
    return b;
}

}  // namespace

const ServiceBases& service_bases() { return bases(); }

void set_service_bases(ServiceBases b) { bases() = std::move(b); }

}  // namespace kelto::net
