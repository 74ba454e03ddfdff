// Writes the engine's synthetic speech models into a folder, for the front
// end's end-to-end run of the real application: a tiny Qwen3-ASR under the
// default model's name (its decoder always writes "hello world"), the small
// wav2vec2 alignment model, the energy-following FireRed VAD and a small
// CLIP image tower under the key-frame model's name (the embedding suite's
// writer).
//
//   e2e_models FOLDER     exit code 0 when all four files were written
#include <filesystem>
#include <iostream>

#include "embed_fixture.hpp"
#include "qwen3_asr_model.hpp"
#include "vad_model.hpp"
#include "w2v_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: e2e_models FOLDER\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  const bool ok = qwen3_asr_test::tiny_model().gguf.write(dir / "qwen3-asr-0.6b-q8_0.gguf") &&
                  w2v_test::model().write(dir / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf") &&
                  vad_test::energy_model().write(dir / "firered-vad.gguf") &&
                  embed_test::clip_vision_model().write(dir / "clip-vit-large-patch14.gguf");
  if (!ok) std::cerr << "e2e_models: a model file could not be written into " << dir << "\n";
  return ok ? 0 : 1;
}
