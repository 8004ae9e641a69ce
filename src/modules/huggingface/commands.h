// Command bodies of the huggingface module.
#pragma once

#include "core/command.h"

namespace kelto::huggingface {

Answer hf_inference(Invocation& inv);
Answer hf_status(Invocation& inv);

}  // namespace kelto::huggingface
