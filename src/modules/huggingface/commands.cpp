#include "modules/huggingface/commands.h"

namespace kelto::huggingface {

Answer hf_inference(Invocation& inv) { return unavailable(inv); }
Answer hf_status(Invocation& inv) { return unavailable(inv); }

}  // namespace kelto::huggingface
