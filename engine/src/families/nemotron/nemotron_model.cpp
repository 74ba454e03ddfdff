// Nemotron model file: hyperparameters, vocabulary, language map, weights,
// the checks that keep every graph inside its tensors, the weight
// preparation and the attention-context preset.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/blocks/fastconformer_model.h"
#include "core/files/host_weights.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "families/nemotron/nemotron_impl.h"
#include "gguf.h"

namespace orvikasr {
namespace {

// Turns a model file into a ready context. nm_load opens the backends, reads keys, vocabulary and
// language map from the metadata, checks the keys, then loads the weights, binds them to the
// context's fields, checks their shapes and prepares them. The order matters, because the later
// steps size and compare tensors by keys that have already passed their ranges. The C functions at
// the end hand nm_load and the encoder warm-up to the shared opener, and let a caller change the
// prompt id through the language map built at load.
constexpr const char* kNmTag = "nemotron";

struct nm_code {
  const char* code;
  int32_t id;
};

constexpr nm_code kNmLocales[] = {
    {"en-US", 0},  {"en-GB", 1},  {"es-ES", 2},  {"es-US", 3},   {"zh-CN", 4},   {"zh-TW", 5},  {"hi-IN", 6},
    {"ar-AR", 7},  {"fr-FR", 8},  {"de-DE", 9},  {"ja-JP", 10},  {"ru-RU", 11},  {"pt-BR", 12}, {"pt-PT", 13},
    {"ko-KR", 14}, {"it-IT", 15}, {"nl-NL", 16}, {"pl-PL", 17},  {"tr-TR", 18},  {"uk-UA", 19}, {"ro-RO", 20},
    {"el-GR", 21}, {"cs-CZ", 22}, {"hu-HU", 23}, {"sv-SE", 24},  {"da-DK", 25},  {"fi-FI", 26}, {"nb-NO", 27},
    {"sk-SK", 28}, {"hr-HR", 29}, {"bg-BG", 30}, {"lt-LT", 31},  {"th-TH", 32},  {"vi-VN", 33}, {"et-EE", 60},
    {"lv-LV", 61}, {"sl-SI", 62}, {"he-IL", 64}, {"fr-CA", 100}, {"nn-NO", 104},
};

// A short code stands for one chosen locale: "es" gives 3, the id of es-US and not the 2 of es-ES,
// and "pt" gives 13, the id of pt-PT. "auto" has an id, 101, that no row of the locale table uses.
constexpr nm_code kNmShort[] = {
    {"en", 0},  {"es", 3},  {"zh", 4},  {"hi", 6},  {"ar", 7},  {"fr", 8},  {"de", 9},  {"ja", 10},  {"ru", 11},
    {"pt", 13}, {"ko", 14}, {"it", 15}, {"nl", 16}, {"pl", 17}, {"tr", 18}, {"uk", 19}, {"ro", 20},  {"el", 21},
    {"cs", 22}, {"hu", 23}, {"sv", 24}, {"da", 25}, {"fi", 26}, {"nb", 27}, {"sk", 28}, {"hr", 29},  {"bg", 30},
    {"lt", 31}, {"th", 32}, {"vi", 33}, {"et", 60}, {"lv", 61}, {"sl", 62}, {"he", 64}, {"nn", 104}, {"auto", 101},
};

std::string nm_lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The file's pairs go in first and by assignment, so a later duplicate replaces an earlier one.
// The built-in rows follow with emplace, which leaves an existing key alone. A file can therefore
// redefine "en-US", and the tables fill in what it does not name.
void nm_build_languages(nemotron_context& c, const gguf_context* g) {
  const std::vector<std::string> langs = core_gguf::kv_str_array(g, "nemotron.prompt_langs");
  const std::vector<int32_t> ids = core_host_weights::kv_int_array(g, "nemotron.prompt_ids");
  // The two arrays are parallel. If their lengths differ, no pair can be relied on, so the file's
  // map is passed over as a whole and the built-in tables serve alone.
  if (!langs.empty() && langs.size() == ids.size()) {
    for (size_t i = 0; i < langs.size(); ++i) {
      if (langs[i].empty()) continue;
      c.languages[langs[i]] = ids[i];
      c.languages[nm_lower(langs[i])] = ids[i];
    }
  }
  for (const nm_code& e : kNmLocales) {
    // Lookups compare exact strings, so a locale is entered twice: "en-US" and "en-us" are both
    // found, while "EN-US" is found only if the file lists it.
    c.languages.emplace(e.code, e.id);
    c.languages.emplace(nm_lower(e.code), e.id);
  }
  for (const nm_code& e : kNmShort) c.languages.emplace(e.code, e.id);
}

// The layer roles of the file: the NeMo names without batch norm; the
// depthwise bias is bound but not used, the convolution's layer norm is
// applied when both its tensors are there.
const std::vector<fc_role>& nm_roles() {
  static const std::vector<fc_role> kRoles = [] {
    std::vector<fc_role> r;
    for (const fc_role& x : fc_default_roles()) {
      const std::string s = x.suffix;
      // rfind with position 0 can match at the start alone, which makes this a test for a prefix
      // and not for a substring.
      if (s.rfind("conv.bn.", 0) == 0) continue;
      if (s == "conv.dw.bias") {
        r.push_back({x.member, x.suffix, false});
        continue;
      }
      r.push_back(x);
    }
    r.push_back({&fc_layer::conv_norm_weight, "conv.ln.weight", false});
    r.push_back({&fc_layer::conv_norm_bias, "conv.ln.bias", false});
    return r;
  }();
  return kRoles;
}

// One table drives both the reading in nm_load and the range test in nm_check_keys. A row without
// a range, such as n_att_context_presets, gets no bound from its row, so the code that uses the
// value has to limit it itself, as the preset choice in nm_load does.
const std::vector<core_keys::Key<nemotron_context>>& nm_keys() {
  using C = nemotron_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("nemotron.");
    // The lower bound of 1 is relied on later: nm_load reads c.layers[0] for its report.
    core_keys::narrow(k, "nemotron.n_layers", ints<C>(1, 1024));
    fc_unchecked(k, "nemotron.subsampling_factor");
    k.push_back({"nemotron.xscaling", &C::xscaling});
    k.push_back({"nemotron.causal_downsampling", &C::causal_downsampling});
    k.push_back({"nemotron.pred_hidden", &C::pred_hidden, ints<C>(1, 16384)});
    k.push_back({"nemotron.pred_layers", &C::pred_layers, ints<C>(1, 1024)});
    k.push_back({"nemotron.joint_hidden", &C::joint_hidden, ints<C>(1, 16384)});
    k.push_back({"nemotron.vocab_size", &C::vocab_size});
    // This range is a coarse one. The exact limit depends on the joint network's output count,
    // which is known only once the weights are bound, and nm_check_model applies it then.
    k.push_back({"nemotron.blank_id", &C::blank_id, ints<C>(0, 1u << 20)});
    k.push_back({"nemotron.frame_dur_cs", &C::frame_dur_cs, ints<C>(1, 10000)});
    k.push_back({"nemotron.num_prompts", &C::num_prompts, ints<C>(0, 1u << 16)});
    k.push_back({"nemotron.prompt_kernel_in", &C::prompt_kernel_in});
    k.push_back({"nemotron.prompt_kernel_mid", &C::prompt_kernel_mid, ints<C>(1, 1u << 16)});
    k.push_back({"nemotron.n_att_context_presets", &C::n_att_context_presets});
    return k;
  }();
  return kKeys;
}

bool nm_check_keys(const nemotron_context& c) {
  return fc_check_pow2(kNmTag, "nemotron.n_fft", c.n_fft) && core_keys::check(nm_keys(), c, kNmTag);
}

// Every tensor the graphs and host loops read, against the keys.
bool nm_check_model(nemotron_context& c) {
  const int64_t d = c.d_model;
  if (!fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kNmTag) ||
      !fc_check_encoder(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels), c.layers,
                        fc_encoder_dims(c, c.ff_dim), kNmTag, true)) {
    return false;
  }
  for (uint32_t i = 0; i < c.layers.size(); ++i) {
    const fc_layer& l = c.layers[i];
    // Comparing the two null tests is an exclusive or: both tensors present passes, both absent
    // passes, and one without the other is refused.
    if ((l.conv_norm_weight == nullptr) != (l.conv_norm_bias == nullptr)) {
      std::fprintf(stderr, "%s: layer %u: conv.ln.weight and conv.ln.bias must come together\n", kNmTag, i);
      return false;
    }
  }
  // The embedding holds a row for every joint output.
  fc_transducer_dims heads;
  heads.d_model = d;
  heads.pred_hidden = c.pred_hidden;
  heads.joint_hidden = c.joint_hidden;
  heads.embed_min_rows = 0;
  const int64_t v_out = fc_check_transducer(c.pred_w, c.joint_w, heads, kNmTag);
  // A zero count must be caught before the subtraction, since 0 - 1 cast to unsigned would make a
  // huge upper limit. The default blank id of 13087 needs at least 13088 joint outputs.
  if (v_out == 0 ||
      !core_gguf::check_range(kNmTag, "nemotron.blank_id", c.blank_id, 0, static_cast<uint64_t>(v_out - 1))) {
    return false;
  }
  // Each comparison adds 0 or 1, so the sum counts the tensors found. None means a model without
  // the prompt kernel; one to three cannot be run.
  const int n_prompt =
      (c.prompt_w0 != nullptr) + (c.prompt_b0 != nullptr) + (c.prompt_w2 != nullptr) + (c.prompt_b2 != nullptr);
  if (n_prompt != 0 && n_prompt != 4) {
    std::fprintf(stderr, "%s: the prompt kernel needs prompt_kernel.0.weight, .0.bias, .2.weight and .2.bias\n",
                 kNmTag);
    return false;
  }
  if (n_prompt == 4) {
    const int64_t mid = c.prompt_kernel_mid;
    // The kernel takes an encoder frame joined with one value per prompt, 1024 + 128 = 1152 with
    // the defaults, and gives back a frame of the encoder's width. The second matrix must take the
    // middle width that the first one gives.
    if (!fc_check_matrix(c.prompt_w0, d + c.num_prompts, 0, mid, kNmTag) ||
        !fc_check_vector(c.prompt_b0, mid, kNmTag) || !fc_check_matrix(c.prompt_w2, mid, 0, d, kNmTag) ||
        !fc_check_vector(c.prompt_b2, d, kNmTag)) {
      return false;
    }
  }
  return true;
}

bool nm_load(nemotron_context& c, const char* path) {
  // 16u << 20 is 16777216 bytes, or 16 MiB.
  c.graph_meta.assign(16u << 20, 0);
  if (!fc_open_backends(c.params.use_gpu, c.n_threads, false, c.backend_own, c.cpu_backend_own, c.backend,
                        c.cpu_backend)) {
    return false;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "nemotron: backend = %s\n", ggml_backend_name(c.backend));

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, nm_keys(), c);
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  nm_build_languages(c, g);
  // From here on g points to released memory, so whatever is needed from the metadata has to be
  // read above this line.
  meta.reset();
  if (!nm_check_keys(c)) return false;

  if (!fc_load_weights(path, c.backend, kNmTag, c.weights)) return false;
  fc_binder b{c.weights.tensors, kNmTag};
  if (!b.encoder(false, c.fb, c.window, c.pre, c.n_layers, nm_roles(), c.layers, c.n_mels, c.n_fft)) return false;
  c.prompt_w0 = b.opt("prompt_kernel.0.weight");
  c.prompt_b0 = b.opt("prompt_kernel.0.bias");
  c.prompt_w2 = b.opt("prompt_kernel.2.weight");
  c.prompt_b2 = b.opt("prompt_kernel.2.bias");
  b.transducer(c.pred_layers, c.pred_w, c.joint_w);
  // The transducer's binding returns nothing that is tested here; complete() settles it, and has
  // to pass before nm_check_model reads the bound tensors.
  if (!b.complete()) return false;
  if (!nm_check_model(c)) return false;
  std::fprintf(stderr, "nemotron: vocab=%u  d_model=%u  n_layers=%u  n_heads=%u  ff=%u  pred=%u  joint=%u\n",
               c.vocab_size, c.d_model, c.n_layers, c.n_heads, c.ff_dim, c.pred_hidden, c.joint_hidden);
  std::fprintf(stderr,
               "nemotron: streaming: %u presets, causal_ds=%d, conv_norm=layer_norm, conv_ln=%s, "
               "prompt_kernel=%s\n",
               c.n_att_context_presets, c.causal_downsampling ? 1 : 0,
               c.layers[0].conv_norm_weight != nullptr ? "loaded" : "NULL", c.prompt_w0 != nullptr ? "loaded" : "NULL");
  fc_prepare_options opts;
  // nm_roles leaves out the "conv.bn." tensors, so there is no batch norm to fold into the
  // convolutions.
  opts.fold_batch_norm = false;
  fc_prepare_weights(c.layers, fc_encoder_dims(c, c.ff_dim), c.backend, kNmTag, c.prepared, opts);
  fc_prepare_subsampler(c.pre, c.layers, c.prepared);

  if (const char* v = orvikasr_env::value("ORVIKASR_NEMOTRON_CONTEXT_PRESET")) {
    const int p = std::atoi(v);
    // The preset indexes the two fixed arrays, so the file's own count is not enough as a limit.
    // Preset 2 gives L=56 and R=6. A number out of range leaves preset 0, and so does text that is
    // no number, because atoi returns 0 for it.
    if (p >= 0 && p < static_cast<int>(c.n_att_context_presets) && p < kNemotronPresets) {
      c.preset = p;
      std::fprintf(stderr, "nemotron: context preset %d (L=%d, R=%d)\n", p, kNemotronLeft[p], kNemotronRight[p]);
    }
  }
  return true;
}

}  // namespace

// The language must not be null, because the map's key is built from it. An unknown name returns
// 0, which is also the built-in id of en-US, so a caller that must tell the two apart has to pass
// found.
int32_t nemotron_language_id(const nemotron_context* ctx, const char* language, bool* found) {
  auto it = ctx->languages.find(language);
  if (found != nullptr) *found = it != ctx->languages.end();
  return it != ctx->languages.end() ? it->second : 0;
}

}  // namespace orvikasr

extern "C" {

nemotron_context_params nemotron_context_default_params(void) {
  return orvikasr::core_params::context_defaults<nemotron_context_params>(false, false);
}

nemotron_context* nemotron_init_from_file(const char* path, nemotron_context_params params) {
  return orvikasr::fc_init_from_file<nemotron_context>(path, params, "nemotron", "failed to load model from",
                                                       orvikasr::nm_load, orvikasr::nemotron_warm_encoder);
}

void nemotron_free(nemotron_context* ctx) { delete ctx; }

void nemotron_set_language(nemotron_context* ctx, const char* language) {
  // A null language keeps the prompt id set before, while an unknown one replaces it with 0.
  if (ctx == nullptr || language == nullptr) return;
  bool found = false;
  const int32_t id = orvikasr::nemotron_language_id(ctx, language, &found);
  if (!found) std::fprintf(stderr, "nemotron: unknown language '%s', defaulting to en-US\n", language);
  ctx->prompt_id = found ? id : 0;
}

}  // extern "C"
