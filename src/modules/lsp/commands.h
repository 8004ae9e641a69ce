// Command bodies of the lsp module.
#pragma once

#include "core/command.h"

namespace kelto::lsp {

Answer lsp_runtime_spec(Invocation& inv);
Answer lsp_runtime_status(Invocation& inv);
Answer lsp_runtime_pull(Invocation& inv);
Answer lsp_runtime_ensure(Invocation& inv);
Answer lsp_runtime_run_command(Invocation& inv);

}  // namespace kelto::lsp
