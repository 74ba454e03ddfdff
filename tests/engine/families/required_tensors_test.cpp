// A file that holds none of a family's tensors is no model of that family:
// a GGUF whose only tensor is `t` is refused under every backend name the
// session lists, each open in a child process of its own, and the loaders
// whose every tensor was once optional name what they miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/families/child_open.hpp"
#include "engine/kit/gguf_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace required_tensors_tests {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

std::vector<std::string> backend_names() {
  std::vector<char> buf(1 << 16);
  EXPECT_GE(orvikasr_session_available_backends(buf.data(), static_cast<int32_t>(buf.size())), 0);
  std::vector<std::string> out;
  std::stringstream ss(buf.data());
  for (std::string name; std::getline(ss, name, ',');) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// The names whose loaders once opened such a file, and the text their
// refusal must hold: the tensor they cannot run without, or, where each
// tensor may be absent, the first the loader requires or reads.
const std::map<std::string, std::string>& named_refusals() {
  static const std::map<std::string, std::string> k = {
      {"htdemucs", "'encoder.0.conv.weight'"},
      {"piano-transcription", "piano.note.frame.fc.weight"},
      {"zonos", "'embeddings.0.weight'"},
      {"voxtral-tts", "'token_embd.weight'"},
      {"miotts", "'token_embd.weight'"},
      {"moss-tts", "'llm.embed.weight'"},
      {"moss-tts-local", "'llm.embed.weight'"},
      {"tada", "'talker.token_embd.weight'"},
      {"tada-1b", "'talker.token_embd.weight'"},
      {"tada-tts-1b", "'talker.token_embd.weight'"},
      {"tada-3b-ml", "'talker.token_embd.weight'"},
      {"kugelaudio", "'model.speech_scaling_factor'"},
      {"dia", "'dia.encoder.embedding'"},
      {"dots-tts", "'dots.llm.tok_emb.weight'"},
      {"fastpitch", "'voc.ups.0.weight'"},
      {"parler-tts", "'t5enc.embed.weight'"},
      {"parlertts", "'t5enc.embed.weight'"},
      {"speecht5", "'voc.ups.0.weight'"},
      {"voxcpm2-tts", "'tslm.token_embd.weight'"},
      {"irodori-tts", "'irodori.text_enc.emb'"},
      {"melotts", "'enc_p.emb.weight'"},
  };
  return k;
}

TEST(RequiredTensors, AFileHoldingOnlyTIsRefusedUnderEveryName) {
  TempDir dir;
  const fs::path p = dir / "t.gguf";
  ASSERT_TRUE(GgufModel("").add_tensor("t", {4}).write(p));
  const std::vector<std::string> names = backend_names();
  ASSERT_FALSE(names.empty());
  // The children run a batch at a time; each is finished in turn.
  constexpr size_t kBatch = 8;
  std::vector<families_test::ChildOpen> results(names.size());
  for (size_t first = 0; first < names.size(); first += kBatch) {
    std::vector<families_test::Child> batch;
    for (size_t i = first; i < std::min(names.size(), first + kBatch); ++i) {
      batch.push_back(families_test::start_child(p, names[i].c_str(), uint64_t{8} << 30));
    }
    for (size_t k = 0; k < batch.size(); ++k) results[first + k] = families_test::finish_child(batch[k]);
  }
  std::string opened;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const families_test::ChildOpen& r = results[i];
    EXPECT_TRUE(r.exited) << name << " died: " << r.err;
    if (r.opened) opened += " " + name;
    const auto named = named_refusals().find(name);
    if (named != named_refusals().end()) {
      EXPECT_NE(r.err.find(named->second), std::string::npos) << name << " names no " << named->second << ": " << r.err;
    }
  }
  EXPECT_EQ(opened, "") << "opened under:" << opened;
}

// Every name of the table is a name the session accepts (a renamed backend
// would leave its row checking nothing).
TEST(RequiredTensors, TheTableNamesBackendsTheSessionAccepts) {
  const std::vector<std::string> names = backend_names();
  for (const auto& [name, text] : named_refusals()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace required_tensors_tests
