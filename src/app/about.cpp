/*
 * Gathers the product's name, version and identifier and the build's commit, profile and target
 * into one JSON object, which app_about returns as its answer; the release channel is always the
 * fixed "stable".
 */
#include "app/build_info.h"
#include "app/commands.h"
#include "app/config.h"

namespace kelto {

Json about_info() {
    Json info = Json::object();
    info["name"] = config::kProductName;
    info["version"] = config::kVersion;
    info["identifier"] = config::kIdentifier;
    info["gitSha"] = build_info::kGitSha;
    info["buildProfile"] = build_info::kBuildProfile;
    info["target"] = build_info::kTarget;
    info["releaseChannel"] = "stable";
    return info;
}

Answer app_about(Invocation&) { return about_info(); }

}  // namespace kelto
