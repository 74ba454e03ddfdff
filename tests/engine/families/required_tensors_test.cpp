// A file that holds none of a family's tensors is no model of that family:
// a GGUF whose only tensor is `t` is refused under every backend name the
// session lists, each open in a child process of its own, and the loaders
// whose every tensor was once optional name what they miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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
// refusal must hold: the tensor they cannot run without.
const std::map<std::string, std::string>& named_refusals() {
  static const std::map<std::string, std::string> k = {
      {"htdemucs", "'encoder.0.conv.weight'"},
      {"piano-transcription", "piano.note.frame.fc.weight"},
      {"zonos", "'embeddings.0.weight'"},
      {"voxtral-tts", "'token_embd.weight'"},
      {"melotts", "'enc_p.emb.weight'"},
      {"miotts", "'token_embd.weight'"},
      {"moss-tts", "'llm.embed.weight'"},
      {"moss-tts-local", "'llm.embed.weight'"},
      {"tada", "'talker.token_embd.weight'"},
      {"tada-1b", "'talker.token_embd.weight'"},
      {"tada-tts-1b", "'talker.token_embd.weight'"},
      {"tada-3b-ml", "'talker.token_embd.weight'"},
      {"dots-tts", "'dots.llm.tok_emb.weight'"},
  };
  return k;
}

// Loaders whose tests open files without any weight (their every tensor is
// optional), so that no required set is decided for them yet.
const std::set<std::string>& still_optional() {
  static const std::set<std::string> k = {"kugelaudio", "dia",       "fastpitch",   "parler-tts",
                                          "speecht5",   "parlertts", "voxcpm2-tts", "irodori-tts"};
  return k;
}

TEST(RequiredTensors, AFileHoldingOnlyTIsRefusedUnderEveryName) {
  TempDir dir;
  const fs::path p = dir / "t.gguf";
  ASSERT_TRUE(GgufModel("").add_tensor("t", {4}).write(p));
  const std::vector<std::string> names = backend_names();
  ASSERT_FALSE(names.empty());
  std::string opened;
  for (const std::string& name : names) {
    const families_test::ChildOpen r = families_test::open_in_child(p, name.c_str(), uint64_t{8} << 30);
    EXPECT_TRUE(r.exited) << name << " died: " << r.err;
    if (r.opened && still_optional().count(name) == 0) opened += " " + name;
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
  for (const std::string& name : still_optional()) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace required_tensors_tests
