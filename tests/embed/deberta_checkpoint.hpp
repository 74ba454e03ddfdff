// The DeBERTa-v2 reranker checkpoints of make_deberta_checkpoint.py and their
// conversion by scripts/convert_embedding_model.py (the suite defines
// EMBED_TEST_DIR and EMBED_CONVERTER).
#pragma once

#include <filesystem>
#include <string>

#include "embed_fixture.hpp"

namespace embed_test {

// Writes the checkpoint of `variant` into dir with the scores of `pairs`
// (see the script); the script's exit status.
inline int make_deberta_checkpoint(const std::filesystem::path& dir, const std::string& variant,
                                   const std::string& pairs) {
  return run_command("/usr/bin/python3 '" EMBED_TEST_DIR "/make_deberta_checkpoint.py' " + quoted(dir) + " " +
                     variant + " '" + pairs + "'");
}

// Converts dir's checkpoint from `source` ("onnx" or "safetensors") into
// dir/out with matrices of `type`; the converter's exit status.
inline int convert_deberta(const std::filesystem::path& dir, const std::string& source, const std::string& out,
                           const std::string& type) {
  const std::string src = source == "onnx" ? "--onnx " + quoted(dir / "model.onnx")
                                           : "--safetensors " + quoted(dir / "model.safetensors");
  return run_command("/usr/bin/python3 '" EMBED_CONVERTER "' --kind deberta-v2-rerank " + src + " --config " +
                     quoted(dir / "config.json") + " --tokenizer " + quoted(dir / "tokenizer.json") + " --out " +
                     quoted(dir / out) + " --type " + type);
}

}  // namespace embed_test
