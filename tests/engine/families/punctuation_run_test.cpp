// The punctuation pass end to end through the C interface: a small real
// wav2vec2 recogniser, the real FireRed and PCS restorers handed to its
// session by file, and the files that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/text_encoders/restorer_models.hpp"
#include "engine/vad_align/w2v_model.hpp"
#include "families/fireredpunc/fireredpunc.h"
#include "families/pcs/pcs.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using restorer_models::fireredpunc_model;
using restorer_models::pcs_model;

// A wav2vec2 CTC recogniser whose every frame says "hello": the real
// recogniser, restorers and session through the C interface.
TEST(PunctuationRun, TheSessionPunctuatesWhatItsRecogniserHears) {
  TempDir dir;
  w2v_test::Options o;
  o.tokens = false;
  GgufModel w2v = w2v_test::model(o);
  // Token ids are positions in this list, so "hello" is id 5. The eight entries must match the
  // width of the head added below.
  w2v.set_str_array("tokenizer.ggml.tokens", {"<pad>", "<s>", "</s>", "<unk>", "|", "hello", "b", "c"});
  w2v.drop_tensor("lm_head.weight").drop_tensor("lm_head.bias");
  // A zero weight removes the audio from the scores and leaves the bias: id 5 scores 5 and the
  // other ids 0 in each frame. CTC merges the repeats into a single "hello".
  w2v.add_tensor("lm_head.weight", {32, 8}, GGML_TYPE_F32, std::vector<float>(32 * 8, 0.0f));
  w2v.add_tensor("lm_head.bias", {8}, GGML_TYPE_F32, std::vector<float>{0, 0, 0, 0, 0, 5, 0, 0});
  ASSERT_TRUE(w2v.write(dir / "asr.gguf"));
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // refusal has to come without such an open.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The expected texts come from calling each restorer directly; the session must later give the
  // same ones.
  std::string by_firered, by_pcs;
  {
    fireredpunc_context* f = fireredpunc_init_from_file((dir / "f.gguf").c_str(), 1);
    char* said = fireredpunc_process(f, "hello");
    by_firered = said != nullptr ? said : "<null>";
    std::free(said);
    fireredpunc_free(f);
    pcs_context* p = pcs_init_from_file((dir / "p.gguf").c_str(), 1);
    char* out = pcs_process(p, "hello");
    by_pcs = out != nullptr ? out : "<null>";
    std::free(out);
    pcs_free(p);
  }
  // Were a restorer to leave "hello" as it is, the steps below could not tell the pass on from the
  // pass off.
  ASSERT_NE(by_firered, "hello");
  ASSERT_NE(by_pcs, "hello");

  // Closes the session on the early return of a failed ASSERT too.
  struct Close {
    void operator()(orvikasr_session* s) const { orvikasr_session_close(s); }
  };
  testing::internal::CaptureStderr();
  std::unique_ptr<orvikasr_session, Close> s(orvikasr_session_open_explicit((dir / "asr.gguf").c_str(), "wav2vec2", 2));
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm(16000, 0.1f);
  auto heard = [&] {
    orvikasr_session_result* r = orvikasr_session_transcribe(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()));
    // The text is copied before the result that owns it is freed. "?" equals none of the expected
    // texts, so a wrong segment count fails the comparison.
    std::string text = orvikasr_session_result_n_segments(r) == 1 ? orvikasr_session_result_segment_text(r, 0) : "?";
    orvikasr_session_result_free(r);
    return text;
  };
  ASSERT_EQ(heard(), "hello");

  struct Step {
    const char* what;
    std::string path;  // "" and "-" (null) turn the pass off
    int32_t rc;
    // What the session hears after the call. For a refused file this is the text of the step
    // before: the restorer already held stays in use.
    std::string text;
    const char* says;  // on standard error; null: nothing asserted
  };
  const fs::path d = dir.path();
  // The steps share one session, so their order matters. FireRed is set again only after "off",
  // which shows that PCS went too; otherwise by_pcs would still win.
  const Step steps[] = {
      {"FireRed", (d / "f.gguf").string(), 0, by_firered, nullptr},
      {"PCS beside it wins", (d / "p.gguf").string(), 0, by_pcs, nullptr},
      {"a recogniser is no restorer", (d / "asr.gguf").string(), -1, by_pcs, "no punctuation restorer"},
      {"a FIFO is refused at once", (d / "fifo").string(), -1, by_pcs, "not a regular file"},
      {"a missing file", (d / "none.gguf").string(), -1, by_pcs, nullptr},
      {"PCS again replaces PCS", (d / "p.gguf").string(), 0, by_pcs, nullptr},
      {"off", "", 0, "hello", nullptr},
      {"FireRed alone", (d / "f.gguf").string(), 0, by_firered, nullptr},
      {"off by null", "-", 0, "hello", nullptr},
  };
  for (const Step& st : steps) {
    testing::internal::CaptureStderr();
    const int32_t rc = orvikasr_session_set_punctuation(s.get(), st.path == "-" ? nullptr : st.path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, st.rc) << st.what;
    if (st.says != nullptr) {
      EXPECT_NE(err.find(st.says), std::string::npos) << st.what << ": " << err;
    }
    EXPECT_EQ(heard(), st.text) << st.what;
  }
  EXPECT_EQ(orvikasr_session_set_punctuation(nullptr, (d / "f.gguf").c_str()), -1);
  // The session frees the restorer it still holds at close.
  ASSERT_EQ(orvikasr_session_set_punctuation(s.get(), (d / "p.gguf").c_str()), 0);
}

}  // namespace
