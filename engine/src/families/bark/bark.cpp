// The Bark loader: weights first, then the keys and the BERT vocabulary,
// then the text, coarse and fine models and the EnCodec decoder, each
// bound whole or refused.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/files/gguf_loader.h"
#include "families/bark/bark_tables.h"

namespace orvikasr::bark {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "bark";

// The tables built per model on first use are filled under this lock: two
// sessions may load Bark at once.
std::mutex& tables_lock() {
  // A function-local static is initialised once even when threads race to it. The mutex is not
  // recursive, so a table function holding it must not call another that takes it.
  static std::mutex lock;
  return lock;
}
}  // namespace

// Sizes and counts carry a range, while the offset and the special token ids are taken without
// one. Zero is allowed for the codebook counts and for the token list, so a file without a
// vocabulary passes this table. The table is a single static, whose initialisation the language
// already guards, so it needs no tables_lock.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"bark.sample_rate", &Hparams::sample_rate, range(1, 1 << 20)},
      {"bark.semantic_vocab_size", &Hparams::semantic_vocab, range(1, 1 << 24)},
      {"bark.codebook_size", &Hparams::codebook_size, range(1, 1 << 20)},
      {"bark.n_coarse_codebooks", &Hparams::n_coarse_codebooks, range(0, 64)},
      {"bark.n_fine_codebooks", &Hparams::n_fine_codebooks, range(0, 64)},
      {"bark.text_encoding_offset", &Hparams::text_encoding_offset},
      {"bark.semantic_pad_token", &Hparams::semantic_pad},
      {"bark.text_pad_token", &Hparams::text_pad},
      {"bark.semantic_infer_token", &Hparams::semantic_infer},
      {"bark.coarse_semantic_pad_token", &Hparams::coarse_semantic_pad},
      {"bark.coarse_infer_token", &Hparams::coarse_infer},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24)},
  };
  return rows;
}

// Builds a model's table on the first request and hands out the stored one afterwards. The
// reference stays valid after the lock is released, because inserting into a std::map does not
// move existing entries and a finished table is not changed again.
const std::vector<KeyRow<Gpt>>& gpt_key_table(const char* model) {
  static std::map<std::string, std::vector<KeyRow<Gpt>>> tables;
  std::lock_guard<std::mutex> hold(tables_lock());
  auto it = tables.find(model);
  if (it != tables.end()) return it->second;
  const std::string p = std::string("bark.") + model + ".";
  // These names are assembled at run time, for example "bark.coarse.n_layer", and each sum is a
  // temporary that dies with the statement. They therefore go through kept_name, whereas the fixed
  // tables can use string literals directly.
  std::vector<KeyRow<Gpt>> rows = {
      {kept_name(p + "n_layer"), &Gpt::n_layer, range(0, 1024)},
      {kept_name(p + "n_head"), &Gpt::n_head, range(1, 1024)},
      {kept_name(p + "n_embd"), &Gpt::n_embd, range(1, 1 << 16)},
      {kept_name(p + "block_size"), &Gpt::block_size, range(1, 1 << 20)},
      {kept_name(p + "input_vocab_size"), &Gpt::input_vocab, range(1, 1 << 24)},
      {kept_name(p + "output_vocab_size"), &Gpt::output_vocab, range(1, 1 << 24)},
  };
  // Only the fine model has code counts in the file. The other two keep the defaults of Gpt, which
  // their binding does not look at.
  if (std::strcmp(model, "fine") == 0) {
    rows.push_back({"bark.fine.n_codes_total", &Gpt::n_codes_total, range(0, 64)});
    rows.push_back({"bark.fine.n_codes_given", &Gpt::n_codes_given, range(0, 64)});
  }
  return tables.emplace(model, std::move(rows)).first->second;
}

// Covers the tensors outside the layers for models with one embedding and one head. The output
// head is optional because bind_gpt falls back to the token embedding when it is absent. Caching
// and locking work as in gpt_key_table.
const std::vector<TensorRow<GptGlobals>>& gpt_global_table(const char* p) {
  static std::map<std::string, std::vector<TensorRow<GptGlobals>>> tables;
  std::lock_guard<std::mutex> hold(tables_lock());
  auto it = tables.find(p);
  if (it != tables.end()) return it->second;
  const std::string s = p;
  std::vector<TensorRow<GptGlobals>> rows = {
      {kept_name(s + ".token_embd.weight"), &GptGlobals::token_embd, kFatal, 0, kHost},
      {kept_name(s + ".pos_embd.weight"), &GptGlobals::pos_embd, kFatal, 0, kHost},
      {kept_name(s + ".output_norm.weight"), &GptGlobals::output_norm_w, kFatal, 0, kHost},
      {kept_name(s + ".output_norm.bias"), &GptGlobals::output_norm_b, kOpt, 0, kHost},
      {kept_name(s + ".output.weight"), &GptGlobals::output, kOpt, 0, kHost},
  };
  return tables.emplace(s, std::move(rows)).first->second;
}

// Serves all three models, as their layers share one layout and differ only in the prefix. The
// "%u" stays in the stored names and stands for the layer number, so "text" gives names starting
// with "text.blk.%u." and one table covers any layer count.
const std::vector<TensorRow<Layer>>& layer_table(const char* p) {
  static std::map<std::string, std::vector<TensorRow<Layer>>> tables;
  std::lock_guard<std::mutex> hold(tables_lock());
  auto it = tables.find(p);
  if (it != tables.end()) return it->second;
  static constexpr core_gpt2::LayerNames kNames = {"attn_norm", "attn_qkv", "attn_output",
                                                   "ffn_norm",  "ffn_up",   "ffn_down"};
  std::vector<TensorRow<Layer>> rows =
      core_gpt2::layer_rows(std::string(p) + ".blk.%u.", kNames, {kFatal, kOpt, /*host=*/true});
  return tables.emplace(p, std::move(rows)).first->second;
}

// The token embedding and the output head are left out because the fine model has several of each;
// fine_embd_table and fine_head_table bind those. As a result token_embd and output stay null in
// the fine model's GptGlobals.
const std::vector<TensorRow<GptGlobals>>& fine_global_table() {
  static const std::vector<TensorRow<GptGlobals>> rows = {
      {"fine.pos_embd.weight", &GptGlobals::pos_embd, kFatal, 0, kHost},
      {"fine.output_norm.weight", &GptGlobals::output_norm_w, kFatal, 0, kHost},
      {"fine.output_norm.bias", &GptGlobals::output_norm_b, kOpt, 0, kHost},
  };
  return rows;
}

const std::vector<TensorRow<Indexed>>& fine_embd_table() {
  static const std::vector<TensorRow<Indexed>> rows = {{"fine.token_embd.%u.weight", &Indexed::t, kFatal, 0, kHost}};
  return rows;
}

// Heads are numbered from their own zero, not by codebook: the codes that are given have no head,
// so there are fewer heads than embeddings.
const std::vector<TensorRow<Indexed>>& fine_head_table() {
  static const std::vector<TensorRow<Indexed>> rows = {{"fine.output.%u.weight", &Indexed::t, kFatal, 0, kHost}};
  return rows;
}

const std::vector<TensorRow<Indexed>>& quantizer_table() {
  static const std::vector<TensorRow<Indexed>> rows = {{"encodec.quantizer.%d.embed", &Indexed::t, kFatal, 0, kHost}};
  return rows;
}

// The convolutions are stored weight-normalised: weight_g holds the magnitude and weight_v the
// direction, and the kernel has to be formed from both. Modules 0 and 15 are the two ends of the
// decoder; the LSTM is module 1, and the stages lie between 3 and 13.
const std::vector<TensorRow<DecoderEnds>>& decoder_ends_table() {
  static const std::vector<TensorRow<DecoderEnds>> rows = {
      {"encodec.decoder.0.conv.conv.weight_g", &DecoderEnds::in_g, kFatal, 0, kHost},
      {"encodec.decoder.0.conv.conv.weight_v", &DecoderEnds::in_v, kFatal, 0, kHost},
      {"encodec.decoder.0.conv.conv.bias", &DecoderEnds::in_b, kReported, 0, kHost},
      {"encodec.decoder.15.conv.conv.weight_g", &DecoderEnds::out_g, kFatal, 0, kHost},
      {"encodec.decoder.15.conv.conv.weight_v", &DecoderEnds::out_v, kFatal, 0, kHost},
      {"encodec.decoder.15.conv.conv.bias", &DecoderEnds::out_b, kReported, 0, kHost},
  };
  return rows;
}

// The number after "_l" is the LSTM layer. The "ih" tensors act on the layer's input and the "hh"
// tensors on its previous hidden state.
const std::vector<TensorRow<Lstm>>& lstm_table() {
  static const std::vector<TensorRow<Lstm>> rows = {
      {"encodec.decoder.1.lstm.weight_ih_l%d", &Lstm::w_ih, kFatal, 0, kHost},
      {"encodec.decoder.1.lstm.weight_hh_l%d", &Lstm::w_hh, kFatal, 0, kHost},
      {"encodec.decoder.1.lstm.bias_ih_l%d", &Lstm::b_ih, kReported, 0, kHost},
      {"encodec.decoder.1.lstm.bias_hh_l%d", &Lstm::b_hh, kReported, 0, kHost},
  };
  return rows;
}

// The first call builds the tables of all stages at once inside the static's initialiser, so no
// lock is needed. The stage must lie in 0 to kStages - 1, as it indexes the array without a check.
const std::vector<TensorRow<Stage>>& stage_table(int32_t stage) {
  static const std::array<std::vector<TensorRow<Stage>>, kStages> tables = [] {
    std::array<std::vector<TensorRow<Stage>>, kStages> t;
    for (int32_t s = 0; s < kStages; ++s) {
      // Stages are three modules apart, with the transposed convolution first and its residual
      // block right after it. Stage 0 uses modules 3 and 4, stage 2 uses 9 and 10, and stage 3
      // ends at 13, just ahead of the closing convolution at 15.
      const std::string tr = "encodec.decoder." + std::to_string(3 * s + 3) + ".convtr.convtr.";
      const std::string bl = "encodec.decoder." + std::to_string(3 * s + 4) + ".";
      t[static_cast<size_t>(s)] = {
          {kept_name(tr + "weight_g"), &Stage::convtr_g, kFatal, 0, kHost},
          {kept_name(tr + "weight_v"), &Stage::convtr_v, kFatal, 0, kHost},
          {kept_name(tr + "bias"), &Stage::convtr_b, kOpt, 0, kHost},
          {kept_name(bl + "block.1.conv.conv.weight_g"), &Stage::block1_g, kFatal, 0, kHost},
          {kept_name(bl + "block.1.conv.conv.weight_v"), &Stage::block1_v, kFatal, 0, kHost},
          {kept_name(bl + "block.1.conv.conv.bias"), &Stage::block1_b, kOpt, 0, kHost},
          {kept_name(bl + "block.3.conv.conv.weight_g"), &Stage::block3_g, kReported, 0, kHost},
          {kept_name(bl + "block.3.conv.conv.weight_v"), &Stage::block3_v, kReported, 0, kHost},
          {kept_name(bl + "block.3.conv.conv.bias"), &Stage::block3_b, kOpt, 0, kHost},
          {kept_name(bl + "shortcut.conv.conv.weight_g"), &Stage::shortcut_g, kReported, 0, kHost},
          {kept_name(bl + "shortcut.conv.conv.weight_v"), &Stage::shortcut_v, kReported, 0, kHost},
          {kept_name(bl + "shortcut.conv.conv.bias"), &Stage::shortcut_b, kOpt, 0, kHost},
      };
    }
    return t;
  }();
  return tables[static_cast<size_t>(stage)];
}

namespace {

// Binds one of the two models that have a single embedding and head: first the globals, then
// hp.n_layer layers. The pointers written into g and layers refer to tensors held by the frame's
// weight set.
bool bind_gpt(bark_context& c, const char* p, const Gpt& hp, GptGlobals& g, std::vector<Layer>& layers) {
  const auto& map = c.frame.weights.tensors;
  // BindWords is given bare character pointers, so these two strings have to stay alive until both
  // binding calls are done.
  const std::string failed = std::string("failed to bind ") + p + " model";
  const std::string layer = std::string("missing tensor in ") + p + " layer";
  core_frame::BindWords words{failed.c_str(), layer.c_str()};
  if (!core_frame::bind_globals(map, gpt_global_table(p), g, kTag, words).ok) return false;
  // A file without its own output head shares the embedding matrix, so from here on output is set
  // whichever way the file was written. The two fields may then name the same tensor, and changing
  // one changes the other.
  if (g.output == nullptr) g.output = g.token_embd;
  return core_frame::bind_layers(map, layer_table(p), hp.n_layer, layers, kTag, words).ok;
}

// Binds the fine model in four steps: the shared globals, one embedding per codebook, one head per
// codebook that is not given, and the layers.
bool bind_fine(bark_context& c) {
  const auto& map = c.frame.weights.tensors;
  core_frame::BindWords words{"failed to bind fine model", "missing tensor in fine layer"};
  const Gpt& f = c.hp.fine;
  if (!core_frame::bind_globals(map, fine_global_table(), c.fine, kTag, words).ok) return false;
  if (!core_frame::bind_layers(map, fine_embd_table(), f.n_codes_total, c.fine_embd, kTag, words).ok) return false;
  // With the defaults of 8 codes in total and 1 given, this asks for 7 heads. The subtraction is
  // unsigned and relies on read_metadata having refused a given count above the total.
  if (!core_frame::bind_layers(map, fine_head_table(), f.n_codes_total - f.n_codes_given, c.fine_heads, kTag, words)
           .ok) {
    return false;
  }
  return core_frame::bind_layers(map, layer_table("fine"), f.n_layer, c.fine_layers, kTag, words).ok;
}

// Binds the codec from counts fixed in the code instead of keys in the file, so a file must match
// kQuantizers, kLstmLayers and kStages.
bool bind_encodec(bark_context& c) {
  const auto& map = c.frame.weights.tensors;
  core_frame::BindWords words{"failed to bind EnCodec model", "missing tensor in EnCodec part"};
  if (!core_frame::bind_layers(map, quantizer_table(), kQuantizers, c.quantizers, kTag, words).ok ||
      !core_frame::bind_globals(map, decoder_ends_table(), c.dec, kTag, words).ok ||
      !core_frame::bind_layers(map, lstm_table(), kLstmLayers, c.lstm, kTag, words).ok) {
    return false;
  }
  // The vector is sized before the loop because each stage is bound in place. Stages go through
  // bind_globals one at a time since their module numbers grow by three and each stage has its own
  // table of names.
  c.stages.assign(kStages, Stage{});
  for (int32_t s = 0; s < kStages; ++s) {
    if (!core_frame::bind_globals(map, stage_table(s), c.stages[static_cast<size_t>(s)], kTag, words).ok) return false;
  }
  return true;
}

// Opens the file a second time for its keys alone and fills the hyperparameters and the
// vocabulary. False means that a key table was refused or that the code counts contradict each
// other.
bool read_metadata(bark_context& c, const char* path) {
  gguf_context_ptr meta = core_gguf::init_gguf(path, true, nullptr, kTag);
  if (!meta) return true;  // the defaults stay
  if (!core_frame::read_keys(meta.get(), gpt_key_table("text"), c.hp.text, kTag) ||
      !core_frame::read_keys(meta.get(), gpt_key_table("coarse"), c.hp.coarse, kTag) ||
      !core_frame::read_keys(meta.get(), gpt_key_table("fine"), c.hp.fine, kTag) ||
      !core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) {
    return false;
  }
  // bind_fine subtracts these unsigned counts, so 2 given out of 1 would wrap to 4294967295 heads.
  // Equal counts pass and simply mean no heads.
  if (c.hp.fine.n_codes_given > c.hp.fine.n_codes_total) {
    std::fprintf(stderr, "bark: bark.fine.n_codes_given %u exceeds bark.fine.n_codes_total %u\n",
                 c.hp.fine.n_codes_given, c.hp.fine.n_codes_total);
    return false;
  }
  // A missing vocabulary does not fail the load; it leaves has_vocab false, which later code can
  // test.
  if (!c.hp.tokens.empty()) {
    for (size_t i = 0; i < c.hp.tokens.size(); ++i) {
      // Empty entries are skipped but still use up their position, so ids keep matching the file:
      // in {"x", "", "y"} the id of "y" is 2. If a text is repeated, its last position is kept.
      if (!c.hp.tokens[i].empty()) c.vocab[c.hp.tokens[i]] = static_cast<int32_t>(i);
    }
    // The case is worked out from the words themselves: only a vocabulary with "hello" and without
    // "Hello" is uncased, and one with both or neither counts as cased. The map must be complete
    // before this test.
    c.uncased = c.vocab.count("Hello") == 0 && c.vocab.count("hello") != 0;
    c.has_vocab = true;
    if (c.params.verbosity > 0) {
      std::fprintf(stderr, "bark: loaded BERT vocab (%d tokens, %s)\n", static_cast<int>(c.hp.tokens.size()),
                   c.uncased ? "uncased" : "cased");
    }
  }
  return true;
}

// The keys have to be read before binding because they decide how many layers, embeddings and
// heads are looked up, and the weights must be loaded because binding searches their name map. The
// scheduler comes last, so a refused file never gets that far.
bool load(bark_context& c, const char* path) {
  // The same setup is passed again to make_scheduler below, so the tag and node budget chosen here
  // must stay unchanged until then.
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = 2048;
  if (!c.frame.open_backends(setup, c.n_threads, c.params.use_gpu)) return false;
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) {
    std::fprintf(stderr, "bark: failed to load '%s'\n", path);
    return false;
  }
  if (!read_metadata(c, path)) return false;
  // The chain stops at the first part that cannot be bound, so messages about later parts do not
  // appear until the earlier ones are in order.
  if (!bind_gpt(c, "text", c.hp.text, c.text, c.text_layers) ||
      !bind_gpt(c, "coarse", c.hp.coarse, c.coarse, c.coarse_layers) || !bind_fine(c) || !bind_encodec(c)) {
    return false;
  }
  // Reached only when all four binding calls succeeded, so a true value also means that the text,
  // coarse and fine models are bound.
  c.encodec_bound = true;
  if (!c.frame.make_scheduler(setup)) return false;
  if (c.params.verbosity > 0) {
    const Hparams& h = c.hp;
    std::fprintf(stderr, "bark: loaded from '%s'\n", path);
    std::fprintf(stderr, "bark: text   %uL %ud %uh vocab=%u/%u\n", h.text.n_layer, h.text.n_embd, h.text.n_head,
                 h.text.input_vocab, h.text.output_vocab);
    std::fprintf(stderr, "bark: coarse %uL %ud %uh vocab=%u/%u\n", h.coarse.n_layer, h.coarse.n_embd,
                 h.coarse.n_head, h.coarse.input_vocab, h.coarse.output_vocab);
    std::fprintf(stderr, "bark: fine   %uL %ud %uh codes=%u/%u\n", h.fine.n_layer, h.fine.n_embd, h.fine.n_head,
                 h.fine.n_codes_total, h.fine.n_codes_given);
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::bark

extern "C" {

// The shared helper fills the common fields, and the sampling values specific to Bark are set on
// top of them.
bark_context_params bark_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<bark_context_params>(false);
  p.text_temp = 0.7f;
  p.coarse_temp = 0.7f;
  p.min_eos_p = 0.5f;
  return p;
}

// The settings are stored before loading because load reads c.params and c.n_threads. The thread
// count to use is c.n_threads, which has been through frame_threads; c.params.n_threads still
// holds the caller's raw value.
bark_context* bark_init_from_file(const char* path, bark_context_params params) {
  return orvikasr::core_frame::init_from_file<bark_context>(
      path, "bark",
      [&](bark_context& c) {
        c.params = params;
        c.n_threads = orvikasr::core_frame::frame_threads(params.n_threads);
        uint64_t seed = params.seed;
        // Zero asks for a seed from the clock in microseconds, so such contexts normally differ
        // from run to run, while any other value makes the generator repeatable. The seed drawn is
        // not written back: c.params.seed stays 0.
        if (seed == 0) {
          seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        }
        c.rng.seed(seed);
      },
      [](bark_context& c, const char* p) { return orvikasr::bark::load(c, p); }, bark_free);
}

void bark_free(bark_context* ctx) { delete ctx; }

}  // extern "C"
