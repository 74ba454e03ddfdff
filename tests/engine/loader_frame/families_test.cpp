// Every family built on the loader frame, swept through its own tables:
// the minimal file loads, each fatal tensor dropped gives null and its
// message, each optional one still loads; the kit's semantic edits are
// refused or loaded, never aborted; the session opens each family under its
// names and hands it side files; and the shared CAM++ runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/blocks/campplus_runtime.h"
#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/chatterbox/chatterbox_tables.h"
#include "families/indextts/indextts_tables.h"
#include "families/moss_tts/moss_tts_tables.h"
#include "families/moss_tts_local/moss_tts_local_tables.h"
#include "families/orpheus/orpheus_tables.h"
#include "families/outetts/outetts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr::core_frame::RowInfo;
using orvikasr::core_frame::TensorKind;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SweepFamily;
using orvikasr_testkit::SweepRow;

// Turns the loader's row descriptions into sweep rows. A row is fatal only if its kind is kFatal;
// other kinds become optional ones whose absence must still load. The order is kept, and the
// session test depends on it when it drops the first global.
std::vector<SweepRow> rows_of(const std::vector<RowInfo>& rows) {
  std::vector<SweepRow> out;
  for (const RowInfo& r : rows) {
    out.push_back({r.name, r.kind == TensorKind::kFatal, r.use == orvikasr::core_gguf::TensorUse::kElementwise});
  }
  return out;
}

// One family as the sweep drives it: its tables and its C entry points.
struct Family {
  // The tables and keys from which minimal_model writes a file and sweep_cases derives the tensors
  // to drop.
  SweepFamily sweep;
  // Prefix of the family's failure line. The sweep looks for the tag, a colon and failed_line in
  // one piece.
  const char* tag;
  // Runs a whole load and release, and reports whether init gave a context. The free function also
  // receives null when the load was refused, so it has to accept that.
  std::function<bool(const char* path, int32_t verbosity)> loads;  // init, then free
  // Names the session must open this family under. The first one is also used for the broken file
  // in the session test.
  std::vector<const char*> backend_names;
  // The members from here on have defaults, so a family that fits them can be added with the first
  // four values alone.
  const char* failed_line = "tensor binding failed";
  bool silent_at_zero = true;     // verbosity 0: a successful load prints nothing
  bool codec_loads = false;       // the codec setter loads the file (else it only stores the path)
  bool backend_as_given = false;  // the session keeps the name it was opened under
  const char* session_backend = nullptr;  // the name the session records (null: the tag)
};

// describe erases the row type T, which lets tables written for different tensor structs be joined
// in one list. Repeated calls add to the end, so the first table appended supplies the first row.
template <typename T>
void append(std::vector<SweepRow>& to, const std::vector<orvikasr::core_frame::TensorRow<T>>& rows) {
  for (const SweepRow& r : rows_of(orvikasr::core_frame::describe(rows))) to.push_back(r);
}

// Builds the list afresh on each call. Three orders matter to the tests: Orpheus is entry 0 and
// OuteTTS entry 1, since tests pick them by index; the layer count is the first u32 key, since the
// semantic edits take it from there; and the first global row is the one the session test drops.
std::vector<Family> families() {
  std::vector<Family> out;
  {
    namespace o = orvikasr::orpheus;
    SweepFamily f;
    f.family = "orpheus";
    f.architecture = "orpheus";
    // The sizes fit together: 2 heads of 8 make the width of 16, and one key/value head serves
    // both query heads. The custom tokens start at 6 and number 2, so they cover ids 6 and 7 and
    // end exactly at the vocabulary size of 8.
    f.u32_keys = {{"orpheus.talker.n_layers", 2},
                  {"orpheus.talker.d_model", 16},
                  {"orpheus.talker.n_heads", 2},
                  {"orpheus.talker.n_kv_heads", 1},
                  {"orpheus.talker.head_dim", 8},
                  {"orpheus.talker.ff_dim", 32},
                  {"orpheus.talker.vocab_size", 8},
                  // token ids within the 8 rows of the minimal embedding
                  {"orpheus.audio_start_token", 1},
                  {"orpheus.audio_pre_end_token", 2},
                  {"orpheus.audio_end_a_token", 3},
                  {"orpheus.audio_end_b_token", 4},
                  {"orpheus.audio_end_token", 5},
                  {"orpheus.custom_token_offset", 6},
                  {"orpheus.custom_token_count", 2}};
    f.globals = rows_of(orvikasr::core_frame::describe(o::global_table()));
    f.layers = rows_of(orvikasr::core_frame::describe(o::layer_table()));
    // The flags left out keep their defaults: silent at verbosity 0, a codec setter that only
    // stores the path, and a session that records the tag.
    out.push_back({f,
                   "orpheus",
                   [](const char* path, int32_t verbosity) {
                     orpheus_context_params p = orpheus_context_default_params();
                     p.verbosity = verbosity;
                     orpheus_context* c = orpheus_init_from_file(path, p);
                     orpheus_free(c);
                     return c != nullptr;
                   },
                   {"orpheus", "orpheus-tts"}});
  }
  {
    namespace o = orvikasr::outetts;
    SweepFamily f;
    f.family = "outetts";
    f.architecture = "outetts";
    // Two key/value heads for two heads, so this family covers plain attention where Orpheus
    // covers shared key/value heads. No token ids are given.
    f.u32_keys = {{"outetts.talker.n_layers", 2},   {"outetts.talker.d_model", 16}, {"outetts.talker.n_heads", 2},
                  {"outetts.talker.n_kv_heads", 2}, {"outetts.talker.head_dim", 8}, {"outetts.talker.ff_dim", 32},
                  {"outetts.talker.vocab_size", 8}};
    f.globals = rows_of(orvikasr::core_frame::describe(o::global_table()));
    f.layers = rows_of(orvikasr::core_frame::describe(o::layer_table()));
    out.push_back({f,
                   "outetts",
                   [](const char* path, int32_t verbosity) {
                     outetts_context_params p = outetts_context_default_params();
                     p.verbosity = verbosity;
                     outetts_context* c = outetts_init_from_file(path, p);
                     outetts_free(c);
                     return c != nullptr;
                   },
                   {"outetts", "oute-tts", "oute_tts"}});
  }
  {
    namespace o = orvikasr::indextts;
    SweepFamily f;
    f.family = "indextts";
    f.architecture = "indextts";
    // No vocabulary size is given; the two mel token ids, 1 and 2, still lie within the 8 rows of
    // the sweep's embedding tables.
    f.u32_keys = {{"indextts.n_layers", 2},      {"indextts.d_model", 16}, {"indextts.n_heads", 2},
                  {"indextts.head_dim", 8},      {"indextts.ff_dim", 32},  {"indextts.start_mel_token", 1},
                  {"indextts.stop_mel_token", 2}};
    // The embedding and head tables have separate row types, and both go into the globals. The
    // embedding comes first, so its first row is the global the session test looks at.
    append(f.globals, o::embedding_table());
    append(f.globals, o::head_table());
    append(f.layers, o::layer_table());
    // Held in a variable because this family departs from the defaults, and the flags are set
    // before it is added.
    Family fam{f,
               "indextts",
               [](const char* path, int32_t verbosity) {
                 indextts_context_params p = indextts_context_default_params();
                 p.verbosity = verbosity;
                 indextts_context* c = indextts_init_from_file(path, &p);
                 indextts_free(c);
                 return c != nullptr;
               },
               {"indextts", "indextts-1.5"}};
    fam.failed_line = "failed to bind model tensors";
    fam.silent_at_zero = false;  // the shape line is printed whatever the verbosity
    // Here the codec setter opens the file, so the session test expects -1 for a path where no
    // file exists.
    fam.codec_loads = true;
    out.push_back(fam);
  }
  {
    // Every tensor is named when missing but none fails the load.
    namespace o = orvikasr::moss_tts_local;
    SweepFamily f;
    f.family = "moss_tts_local";
    f.architecture = "moss-tts-local";
    // The two layer counts and the codebook count are all 2, because the three indexed tables
    // below share one layer list. The first key is the count that the layer edits change.
    f.u32_keys = {{"moss_tts_local.llm.num_layers", 2}, {"moss_tts_local.local.num_layers", 2}, {"moss.n_vq", 2}};
    append(f.globals, o::global_table());
    append(f.layers, o::llm_layer_table());
    append(f.layers, o::local_layer_table());
    append(f.layers, o::codebook_table());
    // These three rows are not taken from a table but written out by hand, so a rename in the
    // loader has to be repeated here. All are optional; the two norm tensors are marked
    // elementwise and the text head is not.
    f.globals.push_back({"local.final_norm.weight", false, true});
    f.globals.push_back({"local.final_norm.bias", false, true});
    f.globals.push_back({"moss.local_text_head.weight", false, false});
    Family fam{f,
               "moss_tts_local",
               [](const char* path, int32_t verbosity) {
                 moss_tts_local_context_params p = moss_tts_local_context_default_params();
                 p.verbosity = verbosity;
                 moss_tts_local_context* c = moss_tts_local_init_from_file(path, p);
                 moss_tts_local_free(c);
                 return c != nullptr;
               },
               {"moss-tts-local", "moss_tts_local"}};
    fam.silent_at_zero = false;  // a missing tensor is named at any verbosity
    fam.codec_loads = true;
    // Both spellings, with hyphens and with underscores, must come back from the session unchanged
    // and not be mapped to the tag.
    fam.backend_as_given = true;
    out.push_back(fam);
  }
  {
    // Every tensor is named when missing but none fails the load.
    SweepFamily f;
    f.family = "moss_tts";
    f.architecture = "moss-tts";
    // As with the local variant, the layer count and the codebook count are both 2 because the two
    // indexed tables share one list.
    f.u32_keys = {{"moss_tts.llm.num_layers", 2}, {"moss.n_vq", 2}};
    append(f.globals, orvikasr::moss_tts::global_table());
    // The layer and audio stream tables come from the shared audio stream code; only the globals
    // belong to this family.
    append(f.layers, orvikasr::core_audio_stream_lm::llm_layer_table());
    append(f.layers, orvikasr::core_audio_stream_lm::audio_stream_table());
    Family fam{f,
               "moss_tts",
               [](const char* path, int32_t verbosity) {
                 moss_tts_context_params p = moss_tts_context_default_params();
                 p.verbosity = verbosity;
                 moss_tts_context* c = moss_tts_init_from_file(path, p);
                 moss_tts_free(c);
                 return c != nullptr;
               },
               {"moss-tts", "moss_tts", "mosstts"}};
    fam.silent_at_zero = false;  // the layer line is printed at any verbosity
    fam.codec_loads = true;
    fam.backend_as_given = true;
    out.push_back(fam);
  }
  // Runs twice and adds two entries that share one loader function. The lambda does not see gpt2:
  // the architecture string in the file alone decides which layout is bound.
  for (const bool gpt2 : {false, true}) {
    // Chatterbox's T3 in its two layouts; the embedding tables are the
    // sweep's [16, 8] matrices, so the widths and row counts say so.
    namespace o = orvikasr::chatterbox;
    SweepFamily f;
    // The second name keeps the two layouts apart in failure messages. The u32 keys keep the
    // chatterbox prefix in both.
    f.family = gpt2 ? "kartoffelbox" : "chatterbox";
    f.architecture = "chatterbox";
    f.u32_keys = {{"chatterbox.t3.n_layers", 2},          {"chatterbox.t3.hidden_size", 16},
                  {"chatterbox.t3.text_vocab_size", 8},   {"chatterbox.t3.speech_vocab_size", 8},
                  {"chatterbox.t3.text_pos_emb_size", 8}, {"chatterbox.t3.speech_pos_emb_size", 8},
                  {"chatterbox.t3.wpe_max_positions", 8}};
    if (gpt2) {
      f.str_keys = {{"chatterbox.t3.arch", "chatterbox_turbo"}};
      append(f.globals, o::gpt2_global_table());
      append(f.layers, o::gpt2_layer_table());
    } else {
      append(f.globals, o::llama_global_table());
      append(f.layers, o::llama_layer_table());
    }
    Family fam{f,
               gpt2 ? "kartoffelbox" : "chatterbox",
               [](const char* path, int32_t verbosity) {
                 chatterbox_context_params p = chatterbox_context_default_params();
                 p.verbosity = verbosity;
                 chatterbox_context* c = chatterbox_init_from_file(path, p);
                 chatterbox_free(c);
                 return c != nullptr;
               },
               {"chatterbox", "chatterbox-turbo", "kartoffelbox", "lahgtna-chatterbox-v1"}};
    fam.failed_line = gpt2 ? "failed to bind GPT-2 T3 tensors" : "failed to bind T3 tensors";
    fam.silent_at_zero = gpt2;  // the Llama layout names a missing speaker projection at any verbosity
    // Needed because the GPT-2 entry's tag is kartoffelbox, while the session records chatterbox
    // whichever of the four names opened it.
    fam.session_backend = "chatterbox";
    fam.codec_loads = true;
    out.push_back(fam);
  }
  return out;
}

// Takes each family through its complete file and through files with one tensor removed. Loads run
// at verbosity 0, so a refusal has to explain itself even when the caller asked for quiet.
TEST(FrameSweep, EachFamilyLoadsItsMinimalFileAndRefusesEachFatalDrop) {
  for (const Family& fam : families()) {
    for (const auto& c : orvikasr_testkit::sweep_cases(fam.sweep)) {
      TempDir dir;
      // Rebuilt for each case, so tensors dropped earlier do not add up. An empty dropped name
      // stands for the complete file.
      GgufModel m = orvikasr_testkit::minimal_model(fam.sweep);
      if (!c.dropped.empty()) m.drop_tensor(c.dropped);
      ASSERT_TRUE(m.write(dir / "m.gguf"));
      testing::internal::CaptureStderr();
      const bool loaded = fam.loads((dir / "m.gguf").string().c_str(), 0);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(loaded, c.must_load) << fam.sweep.family << " without '" << c.dropped << "'\n" << err;
      if (!c.must_load) {
        // A refusal must print two things: the name of the missing tensor and the family's own
        // summary line.
        EXPECT_NE(err.find(c.dropped), std::string::npos) << err;
        EXPECT_NE(err.find(std::string(fam.tag) + ": " + fam.failed_line), std::string::npos) << err;
      }
      // This also covers files that lack an optional tensor: for the families marked silent, such
      // a gap must not be mentioned at verbosity 0.
      if (c.must_load && fam.silent_at_zero) {
        EXPECT_EQ(err, "") << "verbosity 0 prints nothing";
      }
    }
  }
}

// Either result is accepted for an edited file, so a load that succeeds needs no further check.
// What counts is that the process survives the edit and that a refusal prints something.
TEST(FrameSweep, SemanticEditsAreRefusedOrLoadedNeverAborted) {
  for (const Family& fam : families()) {
    const GgufModel base = orvikasr_testkit::minimal_model(fam.sweep);
    // Relies on the layer count being the first key of each family.
    const std::string layers_key = fam.sweep.u32_keys[0].first;
    auto edits =
        orvikasr_testkit::join({orvikasr_testkit::kit_edits(base), orvikasr_testkit::bad_layer_count(layers_key),
                                orvikasr_testkit::bad_rope_theta(fam.sweep.family + ".talker.rope_theta"),
                                orvikasr_testkit::bad_norm_eps(fam.sweep.family + ".talker.rms_norm_eps")});
    for (const auto& e : edits) {
      TempDir dir;
      // A fresh copy for each edit, so a failure can be traced to the one edit named in the
      // message.
      GgufModel m = base;
      e.apply(m);
      if (!m.write(dir / "m.gguf")) continue;  // an edit this file cannot carry
      testing::internal::CaptureStderr();
      const bool loaded = fam.loads((dir / "m.gguf").string().c_str(), 0);
      const std::string err = testing::internal::GetCapturedStderr();
      if (!loaded) {
        EXPECT_NE(err, "") << fam.sweep.family << " " << e.name << ": a refusal says why";
        // An edit without an expected name still has to be explained by some text, but which text
        // is left open.
        if (!e.names.empty()) {
          EXPECT_NE(err.find(e.names), std::string::npos) << e.name << "\n" << err;
        }
      }
    }
  }
}

TEST(FrameSweep, BadPathsGiveNullAndFreeOfNullIsHarmless) {
  TempDir dir;
  // The file exists but does not begin with the GGUF magic, so this tests the refusal of content,
  // where the missing path tests the refusal to open.
  brelvo::testkit::write_file(dir / "not.gguf", "not a model");
  for (const Family& fam : families()) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fam.loads((dir / "missing.gguf").string().c_str(), 1));
    EXPECT_FALSE(fam.loads((dir / "not.gguf").string().c_str(), 1));
    // A null path must be turned away like a bad one, not dereferenced.
    EXPECT_FALSE(fam.loads(nullptr, 1));
    testing::internal::GetCapturedStderr();
  }
  // Direct calls with null, including the SNAC and WavTokenizer decoders, which have no entry in
  // families().
  orpheus_free(nullptr);
  outetts_free(nullptr);
  snac_decoder_free(nullptr);
  wavtok_decoder_free(nullptr);
}

TEST(Orpheus, OutputTiesToTheEmbeddingAndTheDefaultSpeakerNeedsNamesAndTheFixedVariant) {
  // Copied by value, because the vector returned by families() is gone at the end of this
  // statement.
  const Family fam = families()[0];
  struct Case {
    const char* variant;  // null: key absent
    bool speakers;
    int32_t want;
  };
  // Without the variant key, a file with speaker names behaves like "fixed_speaker" and picks
  // index 0, "tara". Without names, or with "multi_speaker", there is no default and the value is
  // -1.
  for (const Case& c : {Case{nullptr, true, 0}, Case{nullptr, false, -1}, Case{"multi_speaker", true, -1},
                        Case{"fixed_speaker", true, 0}}) {
    TempDir dir;
    GgufModel m = orvikasr_testkit::minimal_model(fam.sweep);
    // Dropped in all four cases, so g.output must point at the token embedding itself, which the
    // pointer comparison below checks.
    m.drop_tensor("talker.output.weight");
    if (c.variant != nullptr) m.set_str("orpheus.tts_model_type", c.variant);
    if (c.speakers) m.set_str_array("orpheus.spk_names", {"tara", "leah"});
    // "a" stands at positions 0 and 2, and the lookup must return 2.
    m.set_str_array("tokenizer.ggml.tokens", {"a", "b", "a"});
    ASSERT_TRUE(m.write(dir / "m.gguf"));
    orpheus_context_params p = orpheus_context_default_params();
    p.verbosity = 0;
    orpheus_context* ctx = orpheus_init_from_file((dir / "m.gguf").string().c_str(), p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->default_speaker, c.want) << (c.variant ? c.variant : "default variant");
    EXPECT_EQ(ctx->g.output, ctx->g.token_embd);
    EXPECT_EQ(ctx->token_ids.at("a"), 2) << "a repeated token keeps its last index";
    EXPECT_EQ(ctx->seed, orvikasr::orpheus::kBuiltinSeed);
    EXPECT_EQ(ctx->layers.size(), 2u);
    // A thread count of 0 is raised to 1.
    orpheus_set_n_threads(ctx, 0);
    EXPECT_EQ(ctx->frame.n_threads, 1);
    // Null is refused for the path and for the context. The two file names do not exist, yet both
    // calls succeed because the path is only stored, and the second replaces the first.
    EXPECT_EQ(orpheus_set_codec_path(ctx, nullptr), -1);
    EXPECT_EQ(orpheus_set_codec_path(nullptr, "x"), -1);
    EXPECT_EQ(orpheus_set_codec_path(ctx, "first.gguf"), 0);
    EXPECT_EQ(orpheus_set_codec_path(ctx, "second.gguf"), 0);
    EXPECT_EQ(ctx->codec_path, "second.gguf");
    orpheus_free(ctx);
  }
}

TEST(OuteTts, KeysAbsentGiveTheDefaultsAndTheCodecSetterOnlyStores) {
  const Family fam = families()[1];
  TempDir dir;
  SweepFamily f = fam.sweep;
  // Replaces the whole key list and leaves just the layer count, so the values checked below come
  // from the loader's defaults.
  f.u32_keys = {{"outetts.talker.n_layers", 2}};
  GgufModel m = orvikasr_testkit::minimal_model(f);
  // The output norm is optional in this family: the load succeeds and the pointer stays null, so
  // code that uses it has to check.
  m.drop_tensor("talker.output_norm.weight");
  ASSERT_TRUE(m.write(dir / "m.gguf"));
  outetts_context_params p = outetts_context_default_params();
  p.verbosity = 0;
  outetts_context* ctx = outetts_init_from_file((dir / "m.gguf").string().c_str(), p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->hp.audio_token_count, 4100u);
  EXPECT_EQ(ctx->hp.sample_rate, 24000u);
  EXPECT_EQ(ctx->hp.audio_start_token, 0u);
  EXPECT_EQ(ctx->g.output_norm, nullptr);
  // At verbosity 0 the setter stores the path without its confirmation line; the session test
  // further down sees that line at verbosity 1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(outetts_set_codec_path(ctx, "codec.gguf"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx->codec_path, "codec.gguf");
  // The refused call reports -1; the stored path was checked before it.
  EXPECT_EQ(outetts_set_codec_path(ctx, nullptr), -1);
  outetts_free(ctx);
}

// Opens each family through the public session interface under each of its names, then gives it a
// codec path that does not exist and closes it. One model file serves all names of a family.
TEST(FrameSession, EachFamilyOpensUnderItsNamesTakesItsCodecAndCloses) {
  for (const Family& fam : families()) {
    TempDir dir;
    ASSERT_TRUE(orvikasr_testkit::minimal_model(fam.sweep).write(dir / "m.gguf"));
    for (const char* name : fam.backend_names) {
      testing::internal::CaptureStderr();
      orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_NE(s, nullptr) << name << "\n" << err;
      // The expected name is chosen in this order: the name given, if the family keeps it; then
      // the recorded name, if one is set; then the tag. For example, "oute-tts" comes back as
      // "outetts", while "mosstts" stays "mosstts".
      EXPECT_STREQ(orvikasr_session_backend(s),
                   fam.backend_as_given ? name : fam.session_backend != nullptr ? fam.session_backend : fam.tag)
          << name;
      testing::internal::CaptureStderr();
      // No file there: a setter that only stores succeeds, one that loads fails.
      EXPECT_EQ(orvikasr_session_set_codec_path(s, (dir / "codec.gguf").string().c_str()), fam.codec_loads ? -1 : 0)
          << name;
      testing::internal::GetCapturedStderr();
      orvikasr_session_close(s);
    }
    // A file the family refuses fails the open.
    if (!fam.sweep.globals[0].fatal) continue;
    // Reached only when the first global is fatal. For the two MOSS families, whose missing
    // tensors do not fail a load, dropping one would still open and prove nothing.
    GgufModel broken = orvikasr_testkit::minimal_model(fam.sweep);
    broken.drop_tensor(fam.sweep.globals[0].name);
    ASSERT_TRUE(broken.write(dir / "broken.gguf"));
    testing::internal::CaptureStderr();
    // The open must return null, so there is no session to close.
    EXPECT_EQ(orvikasr_session_open_explicit((dir / "broken.gguf").string().c_str(), fam.backend_names[0], 1), nullptr);
    testing::internal::GetCapturedStderr();
  }
}

TEST(FrameSession, OuteTtsFindsItsCodecBesideTheModel) {
  const Family fam = families()[1];
  TempDir dir;
  ASSERT_TRUE(orvikasr_testkit::minimal_model(fam.sweep).write(dir / "m.gguf"));
  // The name is what makes the search succeed. One byte of content is enough, because the OuteTTS
  // setter stores the path and does not open the file.
  brelvo::testkit::write_file(dir / "wavtokenizer-decoder.gguf", "x");
  testing::internal::CaptureStderr();
  const orvikasr_session_params params{2, 1, 0, 1, 1, -1};  // verbosity 1: the setter confirms
  orvikasr_session* s = orvikasr_session_open_with_params((dir / "m.gguf").string().c_str(), "outetts", &params);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << err;
  // The confirmation line is the evidence that the open found the file itself, since the test does
  // not call the codec setter.
  EXPECT_NE(err.find("outetts: codec path set to '"), std::string::npos) << err;
  EXPECT_NE(err.find("wavtokenizer-decoder.gguf'"), std::string::npos) << err;
  orvikasr_session_close(s);
}

// Constructs the runtime without loading a file. The implementation object must already exist with
// its dimensions filled in, although loaded is false, so a non-null impl() does not mean that
// weights are present. Leaving the scope runs the destructor on this empty state.
TEST(Campplus, ConstructedEmptyWithItsDimensionsAndReleasedWhole) {
  orvikasr::core_campplus::cb_campplus_runtime rt;
  EXPECT_FALSE(rt.loaded);
  ASSERT_NE(rt.impl(), nullptr);
  EXPECT_EQ(rt.impl()->feat_bins, 80);
  EXPECT_EQ(rt.impl()->head_channels, 320);
  EXPECT_EQ(rt.impl()->tdnn_channels, 128);
  EXPECT_EQ(rt.impl()->embed_dim, 512);
  EXPECT_EQ(rt.impl()->tdnn.n, 1);
  EXPECT_FALSE(rt.impl()->tdnn.flag);
  // The dense blocks start without layers, but the transition after each one already has its n set
  // to 1.
  for (const auto& d : rt.impl()->dense) {
    EXPECT_TRUE(d.layers.empty());
    EXPECT_EQ(d.transit.n, 1);
  }
  // The four output entries do not start alike: n is 1 for entries 0 and 2, and 0 for entries 1
  // and 3.
  const int32_t want[4] = {1, 0, 1, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rt.impl()->out[i].n, want[i]) << i;
  EXPECT_TRUE(rt.impl()->head_stage1.empty());
}

}  // namespace
