/*
 * Hugging Face router commands: hf_inference posts a JSON payload to a validated model route and
 * hf_status queries the status route of one fixed model, both with a 30 second timeout and an
 * optional bearer token.
 */
#include "modules/huggingface/commands.h"

#include <chrono>

#include "common/text.h"
#include "modules/net/http_result.h"
#include "modules/net/service_bases.h"

namespace kelto::huggingface {

namespace {

constexpr std::chrono::seconds kTimeout{30};
constexpr const char* kUserAgent = "kelto-app-hf/1";
constexpr const char* kStatusModel = "cardiffnlp/twitter-xlm-roberta-base-sentiment";

http::ClientOptions hf_client() { return {.timeout = kTimeout, .user_agent = kUserAgent}; }

// A model id is plain segments joined by single "/": a name, an
// organisation and a name, or a route below a model such as
// "org/name/pipeline/feature-extraction".
bool is_model_id(std::string_view id) {
    // Checks one segment per pass: "org/name" checks "org", then "name", and returns true at the
    // last; any bad segment rejects the whole id.
    for (;;) {
        const auto slash = id.find('/');
        if (!net::is_plain_segment(id.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        id.remove_prefix(slash + 1);
    }
}

void add_bearer(http::Request& request, std::string_view token) {
    std::string_view t = trim_white_space(token);
    // A blank token adds no header, so the request is sent unauthenticated.
    if (!t.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(t)});
}

}  // namespace

Answer hf_inference(Invocation& inv) {
    const std::string model(trim_white_space(inv.args().str("model")));
    if (model.empty()) return fail("model is required");
    if (!is_model_id(model)) return fail("invalid model id");
    http::Request request;
    request.method = "POST";
    // The trimmed, validated id is appended as it stands, any route below the model included.
    request.url = net::service_bases().hf_router + "/models/" + model;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = dump_compact(inv.args().json("payload"));
    add_bearer(request, inv.args().str("token"));
    return net::answer_exchange(inv, hf_client(), std::move(request));
}

Answer hf_status(Invocation& inv) {
    http::Request request;
    request.url = net::service_bases().hf_router + "/status/" + kStatusModel;
    request.headers = {{"Accept", "application/json"}};
    // The token is optional here; an absent one becomes "" and so adds no header.
    add_bearer(request, inv.args().opt_str("token").value_or(""));
    return net::answer_exchange(inv, hf_client(), std::move(request));
}

}  // namespace kelto::huggingface
