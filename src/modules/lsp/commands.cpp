#include "modules/lsp/commands.h"

namespace kelto::lsp {

Answer lsp_runtime_spec(Invocation& inv) { return unavailable(inv); }
Answer lsp_runtime_status(Invocation& inv) { return unavailable(inv); }
Answer lsp_runtime_pull(Invocation& inv) { return unavailable(inv); }
Answer lsp_runtime_ensure(Invocation& inv) { return unavailable(inv); }
Answer lsp_runtime_run_command(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::lsp
