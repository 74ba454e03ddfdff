// Writes the engine's synthetic speech models into a folder, for the front
// end's end-to-end run of the real application: a tiny Qwen3-ASR under the
// default model's name (its decoder always writes "hello world"), the small
// wav2vec2 alignment model and the energy-following FireRed VAD; beside them
// a small CLIP image tower under the key-frame model's name, the text
// embedding and reranking models of the subtitle search (the embedding
// library's layouts) and the two models of the audio analysis (music in
// every window, happy speakers). With "--shots-and-speakers" also the CLIP
// text tower of the shot search and a small WeSpeaker model of the speaker
// recognition (the suites that check a missing speaker model go without).
//
//   e2e_models FOLDER [--shots-and-speakers]     exit code 0 when every file was written
#include <filesystem>
#include <iostream>
#include <string>

#include "audio_analysis/analysis_fixture.hpp"
#include "embed/embed_fixture.hpp"
#include "qwen3_asr_model.hpp"
#include "speaker_models.hpp"
#include "vad_model.hpp"
#include "w2v_model.hpp"

int main(int argc, char** argv) {
  const bool extra = argc == 3 && std::string(argv[2]) == "--shots-and-speakers";
  if (argc != 2 && !extra) {
    std::cerr << "usage: e2e_models FOLDER [--shots-and-speakers]\n";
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
  embed_test::Shape e5;
  e5.layers = 1;
  e5.width = 384;
  e5.heads = 12;
  e5.ff = 128;
  e5.context = 64;
  const bool search = embed_test::bert_model("bert", e5, GGML_TYPE_Q8_0).write(dir / "multilingual-e5-small-q8_0.gguf") &&
                      embed_test::bert_model("bert-rerank").write(dir / "mxbai-rerank-xsmall-v1-q8_0-g7c.gguf");
  const bool analysis =
      analysis_test::tagger_model({}, {{137, 8.0f}}, -9.0f).write(dir / "ced-base.gguf") &&
      analysis_test::emotion_model(1).write(dir / "wav2vec2-base-superb-er.gguf");
  const bool more = !extra || (embed_test::clip_text_model().write(dir / "clip-text-large-q8_0.gguf") &&
                               speaker_test::wespeaker_model(speaker_test::WespeakerShape{})
                                   .write(dir / "wespeaker-resnet34-voxceleb.gguf"));
  if (!ok || !search || !analysis || !more) std::cerr << "e2e_models: a model file could not be written into " << dir << "\n";
  return ok && search && analysis && more ? 0 : 1;
}
