// Command bodies of the gitea module.
#pragma once

#include "core/command.h"

namespace kelto::gitea {

// Each takes its arguments from the invocation and answers with the Gitea response or a validation
// error.
Answer gitea_test_auth(Invocation& inv);
Answer gitea_list_repos(Invocation& inv);
Answer gitea_repo_info(Invocation& inv);
Answer gitea_list_branches(Invocation& inv);
Answer gitea_list_tags(Invocation& inv);
Answer gitea_list_releases(Invocation& inv);
Answer gitea_list_commits(Invocation& inv);
Answer gitea_list_packages(Invocation& inv);
// Needs a non-blank token and title.
Answer gitea_create_issue(Invocation& inv);

}  // namespace kelto::gitea
