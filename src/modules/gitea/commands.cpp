#include "modules/gitea/commands.h"

namespace kelto::gitea {

Answer gitea_test_auth(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_repos(Invocation& inv) { return unavailable(inv); }
Answer gitea_repo_info(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_branches(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_tags(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_releases(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_commits(Invocation& inv) { return unavailable(inv); }
Answer gitea_list_packages(Invocation& inv) { return unavailable(inv); }
Answer gitea_create_issue(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::gitea
