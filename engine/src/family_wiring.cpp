// The families built into this engine. Each family's session glue provides a
// function that fills its FamilyOps table and installs it (for example
// `void wire_qwen3_asr();` in qwen3_asr_session.cpp, declared and called
// below); a family without a line here is not built in, and its backends fail
// to open with a message that names it.
#include "family_registry.h"

namespace orvikasr_family {

void wire_qwen3_asr();
void wire_wav2vec2();

void wire_builtin_families() {
  wire_qwen3_asr();
  wire_wav2vec2();
}

}  // namespace orvikasr_family
