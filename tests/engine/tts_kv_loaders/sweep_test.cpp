// Every family and side file of these loaders through the frame's sweep:
// a minimal file with every tensor of the family's own tables, then each
// tensor dropped once (a fatal one must refuse the file naming it, any other
// must load), and the kit's semantic edits of every key and vector, which
// are refused with a message or loaded, never aborted.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/kit/frame_sweep.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/csm_tts/csm_tts_tables.h"
#include "families/dia_tts/dia_tts_tables.h"
#include "families/dots_tts/dots_tts_tables.h"
#include "families/miotts/miotts_tables.h"
#include "families/omnivoice/omnivoice_tables.h"
#include "families/tada/tada_tables.h"
#include "families/voxcpm2/voxcpm2_tables.h"
#include "families/voxtral_tts/voxtral_tts_tables.h"
#include "families/zonos_tts/zonos_tts_tables.h"
#include "testkit/testkit.hpp"

namespace kv_sweep_test {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr::core_frame::RowInfo;
using orvikasr::core_frame::TensorKind;
using orvikasr::core_gguf::TensorUse;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SweepFamily;
using orvikasr_testkit::SweepRow;

// A row is fatal when its own table says so or when the caller lists its name, so the extra set
// can only add fatal rows, never relax one. The last field flags tensors that are used
// elementwise.
SweepRow row(const RowInfo& r, const std::set<std::string>& fatal) {
  return {r.name, r.kind == TensorKind::kFatal || fatal.count(r.name) > 0, r.use == TensorUse::kElementwise};
}

// Names written into the minimal file but not dropped: the indices of a
// group before its last (a loader that stops early misses the last one).
std::set<std::string>& kept() {
  // One set serves the whole process and is keyed by tensor name alone, without the family. The
  // builders fill it as a side effect and sweep() and edits() read it, so a family must be built
  // before it is swept. Building a family again inserts the same names and changes nothing.
  static std::set<std::string> names;
  return names;
}

// The rows of a table, each per-index pattern filled for indices 0 .. n-1.
template <typename T>
void add(std::vector<SweepRow>& to, const std::vector<orvikasr::core_frame::TensorRow<T>>& rows, uint32_t n = 1,
         const std::set<std::string>& fatal = {}) {
  // With n = 2 a pattern gives index 0 and index 1. Both are written to the file, index 0 goes
  // into kept(), and index 1 is the one that gets dropped. With n = 1 nothing is kept, so index 0
  // itself is dropped.
  for (uint32_t i = 0; i < n; ++i) {
    // describe() turns the rows, typed by the family's own T, into plain RowInfo, which is why one
    // template can serve tables of different families.
    for (const RowInfo& r : orvikasr::core_frame::describe(rows)) {
      RowInfo named = r;
      if (r.name.find('%') != std::string::npos) {
        named.name = orvikasr_testkit::layer_name(r.name, i);
        // This holds for fatal rows too, unlike keep_all_but_last(), which leaves fatal rows out
        // of kept().
        if (i + 1 < n) kept().insert(named.name);
      }
      // The filled name is passed on, not the pattern, so entries of the fatal set must carry
      // their layer index.
      to.push_back(row(named, fatal));
    }
  }
}

// A name with its digits masked: the members of one indexed group share it.
std::string group_of(const std::string& n) {
  std::string g;
  // Each digit is masked by itself, wherever it stands: "layers.0.conv1" and "layers.1.conv2" both
  // become "layers.#.conv#" and count as one group. Indices of different length do not meet, since
  // 9 gives "#" and 10 gives "##".
  for (char ch : n) g.push_back(ch >= '0' && ch <= '9' ? '#' : ch);
  return g;
}

// Of each indexed group of optional rows only the last is dropped; fatal
// rows are always dropped.
void keep_all_but_last(const std::vector<SweepRow>& rows) {
  std::set<std::string> seen;
  // Walking backwards makes the first name met in a group the last one in the list. It enters seen
  // and stays droppable, while the earlier ones find the group taken and are kept. The result
  // therefore depends on the order of the rows, and indices should be listed in ascending order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The skip comes before the insert, so a fatal row does not use up its group's one droppable
    // place.
    if (it->fatal) continue;
    if (!seen.insert(group_of(it->name)).second) kept().insert(it->name);
  }
}

// Serves families whose tensors are given as a list of names rather than a table. All names share
// one fatal flag, and a name counts as a vector when it contains one of the given parts anywhere,
// not just at its end.
void add_names(std::vector<SweepRow>& to, const std::vector<std::string>& names, bool fatal,
               const std::set<std::string>& vectors_by_part = {}) {
  std::vector<SweepRow> added;
  for (const std::string& n : names) {
    bool vec = false;
    for (const std::string& p : vectors_by_part) vec = vec || n.find(p) != std::string::npos;
    added.push_back({n, fatal, vec});
  }
  // Grouping runs on the new rows alone, before they join the list, so names already in it cannot
  // decide which member of a group is dropped.
  keep_all_but_last(added);
  to.insert(to.end(), added.begin(), added.end());
}

// A family pairs the description of its minimal file with a function that opens a file at a path,
// releases what it opened and tells whether the load succeeded.
struct Family {
  SweepFamily sweep;
  std::function<bool(const char*)> loads;
};

// Builds the loads function for a C interface whose init takes its parameters by pointer. The
// three function pointers are captured by copy because the returned function outlives this call.
template <typename Ctx, typename Params>
std::function<bool(const char*)> loader(Params (*defaults)(), Ctx* (*init)(const char*, const Params*),
                                        void (*release)(Ctx*)) {
  return [=](const char* p) {
    Params params = defaults();
    // A refusal must still print its reason at this verbosity, since sweep() and edits() read it
    // from stderr.
    params.verbosity = 0;
    Ctx* c = init(p, &params);
    // Release runs before the null test, so a refused file passes it a null pointer, and a release
    // function given to this helper has to accept that.
    release(c);
    return c != nullptr;
  };
}

// The position in this list is the test parameter. The order must match the names in
// family_name(), and the length must match the range in the suite below; a new family needs all
// three changed together.
std::vector<Family> families() {
  std::vector<Family> out;
  {
    namespace m = orvikasr::miotts;
    SweepFamily f;
    f.family = "miotts";
    f.architecture = "miotts";
    // The layer counts must agree with the counts given to add() below, or the file would announce
    // layers it does not hold. The widths fit together as well: an embedding of 16 over 2 heads is
    // 8 per head, and a single key/value head keeps it at 8.
    f.u32_keys = {{"miotts.block_count", 2},
                  {"miotts.attention.head_count", 2},
                  {"miotts.attention.head_count_kv", 1},
                  {"miotts.embedding_length", 16},
                  {"miotts.vocab_size", 8},
                  {"miotts.codec.wave_prenet_layers", 2},
                  {"miotts.codec.wave_decoder_layers", 2},
                  {"miotts.codec.global_dim", 4}};
    add(f.globals, m::global_table());
    add(f.globals, m::llm_layer_table(), 2);
    add(f.globals, m::prenet_layer_table(), 2);
    add(f.globals, m::decoder_layer_table(), 2);
    // The same block table is used under three prefixes, and each prefix gets its own indices 0
    // and 1.
    add(f.globals, m::conv_block_table("codec.wave_prior_net.blocks"), 2);
    add(f.globals, m::conv_block_table("codec.wave_post_net.blocks"), 2);
    add(f.globals, m::upsample_layer_table(), 2);
    add(f.globals, m::conv_block_table("codec.wave_upsampler.resnet_blocks"), 2);
    add(f.globals, m::upsampler_ends_table());
    // Names past ggml's 63 characters cannot be written and are left out.
    std::erase_if(f.globals, [](const SweepRow& r) { return r.name.size() > 63; });
    // This init takes its parameters by value, so it does not fit loader(), which passes a
    // pointer; the lambda does the same steps by hand.
    out.push_back({f, [](const char* p) {
                     miotts_context_params params = miotts_context_default_params();
                     params.verbosity = 0;
                     miotts_context* c = miotts_init_from_file(p, params);
                     miotts_free(c);
                     return c != nullptr;
                   }});
  }
  {
    namespace v = orvikasr::voxtral_tts;
    SweepFamily f;
    f.family = "voxtral_tts";
    f.architecture = "voxtral_tts";
    f.u32_keys = {{"voxtral_tts.llm.n_layers", 2},
                  {"voxtral_tts.fm.n_layers", 2},
                  {"voxtral_tts.semantic_codebook_size", 4},
                  {"voxtral_tts.codec.semantic_dim", 32},
                  // special ids within the 8 rows of the minimal embedding
                  {"voxtral_tts.audio_token_id", 1},
                  {"voxtral_tts.begin_audio_token_id", 2},
                  {"voxtral_tts.condition_dropped_token_id", 3},
                  {"voxtral_tts.bos_token_id", 4}};
    // The lists have to match the block counts below: lengths "2,1" go with two blocks for
    // codec_block_table(0) and one for codec_block_table(1), and the two strides go with the two
    // indices of conv_table().
    f.str_keys = {{"voxtral_tts.codec.conv_strides", "1,2"}, {"voxtral_tts.codec.tfm_lengths", "2,1"}};
    add(f.globals, v::global_table());
    add(f.globals, v::layer_table(false), 2);
    add(f.globals, v::layer_table(true), 2);
    add(f.globals, v::conv_table(), 2);
    add(f.globals, v::codec_block_table(0), 2);
    add(f.globals, v::codec_block_table(1), 1);
    out.push_back({f, [](const char* p) {
                     voxtral_tts_context_params params = voxtral_tts_context_default_params();
                     params.verbosity = 0;
                     voxtral_tts_context* c = voxtral_tts_init_from_file(p, params);
                     voxtral_tts_free(c);
                     return c != nullptr;
                   }});
  }
  {
    namespace o = orvikasr::omnivoice;
    SweepFamily f;
    f.family = "omnivoice";
    f.architecture = "omnivoice";
    f.u32_keys = {{"omnivoice.llm.n_layers", 2}, {"omnivoice.llm.d_model", 16}};
    // These names are made fatal on top of what the tables mark, and they are compared after the
    // index is filled in, hence one entry for each of the two layers.
    const std::set<std::string> fatal = {"llm.token_embd.weight", "llm.output_norm.weight",  "audio_embd.weight",
                                         "audio_output.weight",   "llm.blk.0.attn_q.weight", "llm.blk.1.attn_q.weight"};
    add(f.globals, o::global_table(), 1, fatal);
    add(f.globals, o::layer_table(), 2, fatal);
    out.push_back({f, loader(omnivoice_context_default_params, omnivoice_init_from_file, omnivoice_free)});
  }
  {
    namespace d = orvikasr::dots_tts;
    SweepFamily f;
    f.family = "dots_tts";
    f.architecture = "dots-tts";
    // Both caches as wide as the minimal key projections' 8 rows.
    f.u32_keys = {{"dots.llm.n_layers", 2},   {"dots.llm.hidden_size", 16}, {"dots.llm.n_heads", 2},
                  {"dots.llm.n_kv_heads", 1}, {"dots.penc.n_layers", 2},    {"dots.penc.hidden_size", 8},
                  {"dots.penc.n_heads", 1},   {"dots.dit.n_layers", 2}};
    add(f.globals, d::global_table());
    add(f.globals, d::llm_layer_table(), 2);
    add(f.globals, d::penc_layer_table(), 2);
    add(f.globals, d::dit_block_table(), 2);
    out.push_back({f, loader(dots_tts_context_default_params, dots_tts_init_from_file, dots_tts_free)});
  }
  {
    namespace x = orvikasr::voxcpm2;
    SweepFamily f;
    f.family = "voxcpm2";
    f.architecture = "voxcpm2";
    for (const char* part : {"tslm", "ralm", "locenc", "locdit"}) {
      const std::string p = std::string("voxcpm2.") + part;
      // The four parts get the same three keys. Here the head width is given directly: 8 times one
      // key/value head is again 8.
      f.u32_keys.push_back({p + ".n_layers", 2});
      f.u32_keys.push_back({p + ".head_dim", 8});
      f.u32_keys.push_back({p + ".n_kv_heads", 1});
    }
    f.u32_keys.push_back({"tokenizer.n_vocab", 4});
    add(f.globals, x::global_table());
    for (const char* part : {"tslm", "ralm", "locenc", "locdit"}) add(f.globals, x::layer_table(part), 2);
    out.push_back({f, loader(voxcpm2_context_default_params, voxcpm2_init_from_file, voxcpm2_free)});
  }
  {
    namespace t = orvikasr::tada;
    SweepFamily f;
    f.family = "tada";
    f.architecture = "tada";
    // Two talker layers and two head layers, matching the counts of the two indexed tables below.
    f.u32_keys = {{"tada.talker.n_layers", 2},
                  {"tada.talker.head_dim", 8},
                  {"tada.talker.n_kv_heads", 1},
                  {"tada.head_layers", 2}};
    add(f.globals, t::global_table());
    add(f.globals, t::layer_table(), 2);
    add(f.globals, t::fm_block_table(), 2);
    out.push_back({f, loader(tada_context_default_params, tada_init_from_file, tada_free)});
  }
  {
    namespace z = orvikasr::zonos_tts;
    SweepFamily f;
    f.family = "zonos";
    f.architecture = "zonos";
    // Two layers and two codebooks, matching the counts passed with layer_table() and
    // codebook_table().
    f.u32_keys = {{"zonos.d_model", 16}, {"zonos.n_layer", 2}, {"zonos.n_codebooks", 2}, {"zonos.codebook_size", 6}};
    add(f.globals, z::global_table());
    add(f.globals, z::layer_table(), 2);
    add(f.globals, z::codebook_table(), 2);
    out.push_back({f, loader(zonos_tts_default_params, zonos_tts_init_from_file, zonos_tts_free)});
  }
  {
    namespace d = orvikasr::dia_tts;
    SweepFamily f;
    f.family = "dia";
    f.architecture = "dia";
    f.u32_keys = {{"dia.encoder.layers", 2},
                  {"dia.decoder.layers", 2},
                  {"dia.decoder.output_heads", 2},
                  {"dia.attn_head_size", 4},
                  {"dia.decoder.attn_heads", 2},
                  {"dia.decoder.max_generation_size", 8},
                  {"dia.encoder.max_context_length", 4}};
    std::vector<std::string> names = {"dia.encoder.embedding", "dia.encoder.norm", "dia.decoder.norm"};
    // Names of index 0 go in before those of index 1, so keep_all_but_last() leaves the index 1
    // members as the ones to drop. The bound 2 must equal the encoder layers, decoder layers and
    // output heads set above.
    for (int i = 0; i < 2; ++i) {
      for (const char* p : d::kEncoderParts) names.push_back("dia.encoder.layers." + std::to_string(i) + "." + p);
      for (const char* p : d::kDecoderParts) names.push_back("dia.decoder.layers." + std::to_string(i) + "." + p);
      names.push_back("dia.decoder.embeddings." + std::to_string(i));
      names.push_back("dia.decoder.heads." + std::to_string(i));
    }
    // None of these is fatal: the file has to load whichever one is dropped.
    add_names(f.globals, names, false);
    out.push_back({f, loader(dia_tts_context_default_params, dia_tts_init_from_file, dia_tts_free)});
  }
  {
    namespace s = orvikasr::csm_tts;
    SweepFamily f;
    f.family = "csm";
    f.architecture = "csm";
    f.u32_keys = {{"csm.backbone.n_layers", 2}, {"csm.backbone.head_dim", 8},   {"csm.backbone.n_kv_heads", 1},
                  {"csm.backbone.max_pos", 32}, {"csm.depth.n_layers", 2},      {"csm.depth.head_dim", 8},
                  {"csm.depth.n_kv_heads", 1},  {"csm.audio_num_codebooks", 3}, {"csm.mimi.n_layers", 2},
                  {"csm.mimi.n_quantizers", 3}, {"csm.mimi.n_semantic", 1}};
    add(f.globals, s::backbone_table());
    add(f.globals, s::depth_table());
    add(f.globals, s::quantizer_table());
    add(f.globals, s::layer_table(false), 2);
    add(f.globals, s::layer_table(true), 2);
    add(f.globals, s::mimi_layer_table(), 2);
    // The counts follow the keys above: n_semantic is 1, and 3 quantizers less that 1 leaves 2.
    add(f.globals, s::stage_table(false), 1);
    add(f.globals, s::stage_table(true), 2);
    std::vector<std::string> convs;
    for (const char* base : s::kConvNames) {
      convs.push_back(std::string(base) + ".weight");
      convs.push_back(std::string(base) + ".bias");
    }
    // Weights and biases form separate groups because their endings differ, and only the biases
    // are flagged as vectors.
    add_names(f.globals, convs, false, {".bias"});
    out.push_back({f, loader(csm_tts_context_default_params, csm_tts_init_from_file, csm_tts_free)});
  }
  return out;
}

// A side file swept against a context opened on a fixed main file.
struct Side {
  // The dir passed to loads is the temporary directory of the running sweep. The side file in it
  // is m.gguf and the main file main.gguf, so neither overwrites the other.
  SweepFamily sweep;
  std::function<bool(const fs::path& dir, const char* side)> loads;
};

// Opens the main file, applies the side file through setter and releases the context. False covers
// a main file that cannot be written or opened as well as a refused side file.
template <typename Ctx, typename Params>
bool with_main(const fs::path& dir, const GgufModel& main, Params (*defaults)(),
               Ctx* (*init)(const char*, const Params*), void (*release)(Ctx*),
               const std::function<bool(Ctx*)>& setter) {
  // The main file is written on the first call for a directory and reused by later ones, so a side
  // must pass the same main model each time.
  if (!fs::exists(dir / "main.gguf") && !main.write(dir / "main.gguf")) return false;
  Params params = defaults();
  params.verbosity = 0;
  Ctx* c = init((dir / "main.gguf").string().c_str(), &params);
  if (c == nullptr) return false;
  // The result is stored because the context must be released before returning, whether or not the
  // side file was taken.
  const bool ok = setter(c);
  release(c);
  return ok;
}

// As with families(), the order must match side_name() and the length must match the range of the
// side file suite.
std::vector<Side> side_files() {
  std::vector<Side> out;
  {
    SweepFamily f;
    f.family = "omnivoice_tokenizer";
    f.architecture = "";
    for (const RowInfo& r : orvikasr::omnivoice::tokenizer_rows()) {
      // The choice goes by name and ignores the kind in the row. Every codebook embedding is fatal
      // whatever its index, so each of them is dropped in turn and not just the last.
      const bool fatal = r.name == "fc2.weight" || r.name == "acoustic_decoder.conv1.weight" ||
                         r.name.find(".codebook.embed") != std::string::npos;
      f.globals.push_back({r.name, fatal, r.use == TensorUse::kElementwise});
    }
    keep_all_but_last(f.globals);
    out.push_back({f, [](const fs::path& dir, const char* side) {
                     // The main file has a single layer and only the tensors listed as fatal for
                     // this family in families(), because the side file is what is being tested.
                     GgufModel m("omnivoice");
                     m.set_u32("omnivoice.llm.n_layers", 1);
                     m.add_tensor("llm.token_embd.weight", {16, 8}).add_tensor("llm.output_norm.weight", {16});
                     m.add_tensor("audio_embd.weight", {16, 8}).add_tensor("audio_output.weight", {16, 8});
                     m.add_tensor("llm.blk.0.attn_q.weight", {16, 16});
                     return with_main<omnivoice_context, omnivoice_context_params>(
                         dir, m, omnivoice_context_default_params, omnivoice_init_from_file, omnivoice_free,
                         [&](omnivoice_context* c) { return omnivoice_set_tokenizer_path(c, side) == 0; });
                   }});
  }
  // Shared by the vocoder and speaker sides, whose lambdas capture it by copy: they run after this
  // function has returned, when a reference would dangle.
  GgufModel dots_main("dots-tts");
  dots_main.add_tensor("dots.llm.norm.weight", {16});
  dots_main.set_u32("dots.llm.n_layers", 1).set_u32("dots.llm.hidden_size", 16).set_u32("dots.llm.n_heads", 2);
  dots_main.set_u32("dots.penc.n_layers", 1).set_u32("dots.penc.hidden_size", 16).set_u32("dots.penc.n_heads", 2);
  {
    SweepFamily f;
    f.family = "dots_vocoder";
    add_names(f.globals, orvikasr::dots_tts::vocoder_names(0), false, {"bias", "alpha", "beta", "filter"});
    // ggml's name buffer holds 64 bytes with the terminator, so a name of 63 characters still fits
    // and one of 64 does not.
    std::erase_if(f.globals, [](const SweepRow& r) { return r.name.size() > 63; });
    out.push_back({f, [dots_main](const fs::path& dir, const char* side) {
                     return with_main<dots_tts_context, dots_tts_context_params>(
                         dir, dots_main, dots_tts_context_default_params, dots_tts_init_from_file, dots_tts_free,
                         [&](dots_tts_context* c) { return dots_tts_set_vocoder_path(c, side) == 0; });
                   }});
  }
  {
    SweepFamily f;
    f.family = "dots_speaker";
    const std::string p = orvikasr::dots_tts::kSpeakerPrefix;
    // Only these four tensors are fatal for the speaker file; without any other one it must still
    // load.
    const std::set<std::string> core = {p + ".head.conv1.weight", p + ".xvector.tdnn.linear.weight",
                                        p + ".xvector.dense.linear.weight",
                                        p + ".xvector.block1.tdnnd1.linear1.weight"};
    for (const std::string& n : orvikasr::core_campplus::tensor_names(p)) {
      // Long names are left out before grouping, so the last member of each group is chosen among
      // names that are really in the file.
      if (n.size() <= 63) f.globals.push_back({n, core.count(n) > 0, false});
    }
    keep_all_but_last(f.globals);
    out.push_back({f, [dots_main](const fs::path& dir, const char* side) {
                     return with_main<dots_tts_context, dots_tts_context_params>(
                         dir, dots_main, dots_tts_context_default_params, dots_tts_init_from_file, dots_tts_free,
                         [&](dots_tts_context* c) { return dots_tts_set_speaker_path(c, side) == 0; });
                   }});
  }
  {
    SweepFamily f;
    f.family = "tada_codec";
    add_names(f.globals, orvikasr::tada::codec_names(), false, {"bias", "alpha", "norm"});
    out.push_back(
        {f, [](const fs::path&, const char* side) {
           // This codec opens on its own, with no main context, so the directory goes unused.
           tada_codec_context* c = tada_codec_init_from_file(side, tada_codec_settings{1, 0}, nullptr, nullptr);
           tada_codec_free(c);
           return c != nullptr;
         }});
  }
  {
    SweepFamily f;
    f.family = "dia_codec";
    // Every tensor is fatal here, so keep_all_but_last() keeps none back: each one is dropped, and
    // each refusal must name it.
    add_names(f.globals, orvikasr::dia_tts::codec_names(""), true, {"bias", "alpha"});
    out.push_back({f, [](const fs::path& dir, const char* side) {
                     GgufModel m("dia");
                     m.set_u32("dia.decoder.layers", 1).set_u32("dia.attn_head_size", 4);
                     m.set_u32("dia.decoder.attn_heads", 1).set_u32("dia.decoder.max_generation_size", 4);
                     m.set_u32("dia.encoder.max_context_length", 4);
                     m.add_tensor("dia.encoder.norm", {16});
                     return with_main<dia_tts_context, dia_tts_context_params>(
                         dir, m, dia_tts_context_default_params, dia_tts_init_from_file, dia_tts_free,
                         [&](dia_tts_context* c) { return dia_tts_set_codec_path(c, side) == 0; });
                   }});
  }
  return out;
}

// The tokenizer names its quantizers by index alone.
std::string named_in_refusal(const std::string& dropped) {
  const std::string q = "quantizer.quantizers.";
  // A prefix test that is also fine for names shorter than the prefix. For example
  // "quantizer.quantizers.3.codebook.embed" becomes "quantizer.3.codebook.embed"; other names come
  // back unchanged.
  if (dropped.compare(0, q.size(), q) == 0) return "quantizer." + dropped.substr(q.size());
  return dropped;
}

// Each case starts from a fresh copy of the full model, so exactly one tensor is missing at a
// time. The outcome must equal must_load, and a refusal must also name the dropped tensor.
void sweep(const SweepFamily& f, const std::function<bool(const fs::path&, const char*)>& loads) {
  const GgufModel base = orvikasr_testkit::minimal_model(f);
  TempDir dir;
  for (const orvikasr_testkit::SweepCase& c : orvikasr_testkit::sweep_cases(f)) {
    if (kept().count(c.dropped) > 0) continue;
    GgufModel m = base;
    if (!c.dropped.empty()) m.drop_tensor(c.dropped);
    // A failed write ends the whole sweep, because loading would otherwise read the file left by
    // the previous case.
    ASSERT_TRUE(m.write(dir / "m.gguf")) << f.family << " " << c.dropped;
    // gtest allows one stderr capture at a time, so nothing may return between this call and the
    // matching GetCapturedStderr().
    testing::internal::CaptureStderr();
    const bool loaded = loads(dir.path(), (dir / "m.gguf").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, c.must_load) << f.family << " without '" << c.dropped << "': " << err;
    if (!c.must_load) {
      // Either spelling is accepted, as loaders may print the full tensor name or the shortened
      // quantizer name.
      EXPECT_TRUE(err.find(c.dropped) != std::string::npos ||
                  err.find(named_in_refusal(c.dropped)) != std::string::npos)
          << f.family << ": " << err;
    }
  }
}

// Makes a weaker demand than sweep(): an edited file may load or be refused, but a refusal must
// print something. An abort needs no check of its own, since it ends the test process.
void edits(const SweepFamily& f, const std::function<bool(const fs::path&, const char*)>& loads) {
  const GgufModel base = orvikasr_testkit::minimal_model(f);
  TempDir dir;
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    // The members of an indexed group before its last are edited through
    // that last one.
    const size_t as = e.name.find(" as ");
    // Text before " as " is taken as the tensor name and looked up in kept(). Edits without that
    // marker are always run.
    if (as != std::string::npos && kept().count(e.name.substr(0, as)) > 0) continue;
    GgufModel m = base;
    e.apply(m);
    // An edit may produce a model that cannot be written; it is passed over, since there is no
    // file to load.
    if (!m.write(dir / "m.gguf")) continue;
    testing::internal::CaptureStderr();
    const bool loaded = loads(dir.path(), (dir / "m.gguf").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    if (!loaded) {
      EXPECT_NE(err, "") << f.family << " " << e.name << ": a refusal says why";
    }
  }
}

class KvLoaderSweep : public testing::TestWithParam<size_t> {};

TEST_P(KvLoaderSweep, EveryTensorOfTheTablesDroppedOnce) {
  // The entry is copied out because the returned vector is gone after this statement. The call
  // also fills kept(), which sweep() relies on.
  const Family fam = families()[GetParam()];
  sweep(fam.sweep, [&](const fs::path&, const char* p) { return fam.loads(p); });
}

TEST_P(KvLoaderSweep, SemanticEditsAreRefusedOrLoadedNeverAborted) {
  const Family fam = families()[GetParam()];
  edits(fam.sweep, [&](const fs::path&, const char* p) { return fam.loads(p); });
}

std::string family_name(const testing::TestParamInfo<size_t>& info) {
  // gtest uses these as part of the test name, so they must be unique and made of letters and
  // digits.
  static const char* const kNames[] = {"MioTts", "VoxtralTts", "OmniVoice", "DotsTts", "VoxCpm2",
                                       "Tada",   "Zonos",      "Dia",       "Csm"};
  return kNames[info.param];
}

// The end of the range is excluded: indices 0 to 8 select the nine families.
INSTANTIATE_TEST_SUITE_P(Loaders, KvLoaderSweep, testing::Range(size_t{0}, size_t{9}), family_name);

class KvSideFileSweep : public testing::TestWithParam<size_t> {};

TEST_P(KvSideFileSweep, EveryTensorOfTheTablesDroppedOnce) {
  // Building the list also registers the kept names of the side files, so it has to come before
  // the sweep.
  const Side side = side_files()[GetParam()];
  sweep(side.sweep, side.loads);
}

TEST_P(KvSideFileSweep, SemanticEditsAreRefusedOrLoadedNeverAborted) {
  const Side side = side_files()[GetParam()];
  edits(side.sweep, side.loads);
}

std::string side_name(const testing::TestParamInfo<size_t>& info) {
  static const char* const kNames[] = {"OmniVoiceTokenizer", "DotsVocoder", "DotsSpeaker", "TadaCodec", "DiaCodec"};
  return kNames[info.param];
}

// Indices 0 to 4 select the five side files; an index past the end of the list would read outside
// both the vector and the name table.
INSTANTIATE_TEST_SUITE_P(SideFiles, KvSideFileSweep, testing::Range(size_t{0}, size_t{5}), side_name);

}  // namespace kv_sweep_test
