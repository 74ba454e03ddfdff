// The MioTTS loader: its own GGUF reads (every tensor read by offset, a cut
// file refused), bindings without required tensors, a zeroed F16 cache of
// 4096 positions, the scheduler and the tokenizer from the model file or a
// tokenizer.json beside it.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>

#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/text/utf8.h"
#include "families/miotts/miotts_tables.h"
#include "gguf.h"

namespace orvikasr::miotts {

using namespace core_frame::table_words;

namespace {
// Turns a model path into a context ready to run. Tables pair each metadata key or tensor name
// with the struct member that receives it, and load walks them in a fixed order: the keys come
// first, because the counts they hold decide how many layers are bound. The tokenizer half
// searches the JSON text directly instead of building a document tree, and fills the same vocab,
// token_to_id and merge_rank as the lists in the model file do. A missing tokenizer does not fail
// the load; miotts_load_tokenizer can supply one later.
constexpr const char* kTag = "miotts";
}  // namespace

// Rows without a range, the three token ids, carry no bounds here. The head count's range starts
// at 1 because load divides the width by it. The head width has no row: its default depends on two
// values of this table, so load reads that key in a second pass.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"miotts.block_count", &Hparams::n_layers, range(1, 1024)},
      {"miotts.attention.head_count", &Hparams::n_heads, range(1, 1024)},
      {"miotts.attention.head_count_kv", &Hparams::n_kv_heads, range(1, 1024)},
      {"miotts.embedding_length", &Hparams::d_model, range(1, 1 << 16)},
      {"miotts.feed_forward_length", &Hparams::ff_dim, range(1, 1 << 18)},
      {"miotts.vocab_size", &Hparams::vocab_size, range(1, 1 << 24)},
      {"miotts.context_length", &Hparams::context_length, range(1, 1 << 24)},
      {"miotts.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"miotts.rms_norm_eps", &Hparams::rms_norm_eps, range(1e-12, 1.0)},
      {"miotts.speech_token_start", &Hparams::speech_token_start},
      {"miotts.speech_token_end", &Hparams::speech_token_end},
      {"miotts.eos_token_id", &Hparams::eos_token},
      {"miotts.codec.sample_rate", &Hparams::sample_rate, range(1, 1 << 20)},
      {"miotts.codec.frame_rate", &Hparams::frame_rate, range(1, 1 << 16)},
      {"miotts.codec.n_fft", &Hparams::n_fft, range(1, 1 << 16)},
      {"miotts.codec.hop_length", &Hparams::hop_length, range(1, 1 << 16)},
      {"miotts.codec.codebook_size", &Hparams::codebook_size, range(1, 1 << 24)},
      {"miotts.codec.global_dim", &Hparams::global_dim, range(0, 1 << 16)},
      {"miotts.codec.wave_dim", &Hparams::wave_dim, range(1, 1 << 16)},
      {"miotts.codec.wave_prenet_layers", &Hparams::prenet_layers, range(0, 256)},
      {"miotts.codec.wave_decoder_layers", &Hparams::decoder_layers, range(0, 256)},
      {"tokenizer.ggml.tokens", &Hparams::tokens, range(0, 1 << 24)},
      {"tokenizer.ggml.merges", &Hparams::merges, range(0, 1 << 24)},
  };
  return rows;
}

// Only the token embedding is marked kFatal. The other rows are kOpt, and load substitutes a
// tensor for just one of them: an absent output takes the token embedding.
const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"token_embd.weight", &Globals::token_embd, kFatal},
      {"output_norm.weight", &Globals::output_norm, kOpt, 0, kVec},
      {"output.weight", &Globals::output, kOpt},
      {"codec.local_quantizer.proj_out.weight", &Globals::fsq_w, kOpt},
      {"codec.local_quantizer.proj_out.bias", &Globals::fsq_b, kOpt, 0, kVec},
      {"codec.wave_prenet.norm.weight", &Globals::prenet_norm_w, kOpt, 0, kVec},
      {"codec.wave_prenet.norm.bias", &Globals::prenet_norm_b, kOpt, 0, kVec},
      {"codec.wave_prenet.output_proj.weight", &Globals::prenet_out_w, kOpt},
      {"codec.wave_prenet.output_proj.bias", &Globals::prenet_out_b, kOpt, 0, kVec},
      {"codec.wave_decoder.norm.condition_proj.1.weight", &Globals::dec_norm_cond_w, kOpt},
      {"codec.wave_decoder.norm.condition_proj.1.bias", &Globals::dec_norm_cond_b, kOpt, 0, kVec},
      {"codec.wave_conv_upsample.weight", &Globals::conv_up_w, kOpt, 0, kConv},
      {"codec.wave_conv_upsample.bias", &Globals::conv_up_b, kOpt, 0, kVec},
      {"codec.istft_head.out.weight", &Globals::istft_w, kOpt},
      {"codec.istft_head.out.bias", &Globals::istft_b, kOpt, 0, kVec},
  };
  return rows;
}

const std::vector<TensorRow<LlmLayer>>& llm_layer_table() {
  static const std::vector<TensorRow<LlmLayer>> rows = core_llm::layer_rows("blk.%u.", core_llm::kGgufNames, kOpt);
  return rows;
}

// Shares the WaveLayer struct with decoder_layer_table, but these layers have norms with their own
// weight and bias, so the condition members are not bound here.
const std::vector<TensorRow<WaveLayer>>& prenet_layer_table() {
  static const std::vector<TensorRow<WaveLayer>> rows = {
      {"codec.wave_prenet.layers.%u.attention_norm.weight", &WaveLayer::attn_norm_w, kOpt, 0, kVec},
      {"codec.wave_prenet.layers.%u.attention_norm.bias", &WaveLayer::attn_norm_b, kOpt, 0, kVec},
      {"codec.wave_prenet.layers.%u.attention.wq.weight", &WaveLayer::wq, kOpt},
      {"codec.wave_prenet.layers.%u.attention.wk.weight", &WaveLayer::wk, kOpt},
      {"codec.wave_prenet.layers.%u.attention.wv.weight", &WaveLayer::wv, kOpt},
      {"codec.wave_prenet.layers.%u.attention.wo.weight", &WaveLayer::wo, kOpt},
      {"codec.wave_prenet.layers.%u.ffn_norm.weight", &WaveLayer::ffn_norm_w, kOpt, 0, kVec},
      {"codec.wave_prenet.layers.%u.ffn_norm.bias", &WaveLayer::ffn_norm_b, kOpt, 0, kVec},
      {"codec.wave_prenet.layers.%u.feed_forward.w1.weight", &WaveLayer::w1, kOpt},
      {"codec.wave_prenet.layers.%u.feed_forward.w2.weight", &WaveLayer::w2, kOpt},
      {"codec.wave_prenet.layers.%u.feed_forward.w3.weight", &WaveLayer::w3, kOpt},
  };
  return rows;
}

// The mirror case of the prenet table: the norms are driven by condition projections, so attn_cond
// and ffn_cond are bound while the plain norm members are not. Code handling a WaveLayer must know
// which table filled it.
const std::vector<TensorRow<WaveLayer>>& decoder_layer_table() {
  static const std::vector<TensorRow<WaveLayer>> rows = {
      {"codec.wave_decoder.layers.%u.attention.wq.weight", &WaveLayer::wq, kOpt},
      {"codec.wave_decoder.layers.%u.attention.wk.weight", &WaveLayer::wk, kOpt},
      {"codec.wave_decoder.layers.%u.attention.wv.weight", &WaveLayer::wv, kOpt},
      {"codec.wave_decoder.layers.%u.attention.wo.weight", &WaveLayer::wo, kOpt},
      {"codec.wave_decoder.layers.%u.feed_forward.w1.weight", &WaveLayer::w1, kOpt},
      {"codec.wave_decoder.layers.%u.feed_forward.w2.weight", &WaveLayer::w2, kOpt},
      {"codec.wave_decoder.layers.%u.feed_forward.w3.weight", &WaveLayer::w3, kOpt},
      {"codec.wave_decoder.layers.%u.attention_norm.condition_proj.1.weight", &WaveLayer::attn_cond_w, kOpt},
      {"codec.wave_decoder.layers.%u.attention_norm.condition_proj.1.bias", &WaveLayer::attn_cond_b, kOpt, 0, kVec},
      {"codec.wave_decoder.layers.%u.ffn_norm.condition_proj.1.weight", &WaveLayer::ffn_cond_w, kOpt},
      {"codec.wave_decoder.layers.%u.ffn_norm.condition_proj.1.bias", &WaveLayer::ffn_cond_b, kOpt, 0, kVec},
  };
  return rows;
}

// Built afresh for each call, unlike the static tables, because load uses the same eight rows
// under three different prefixes.
std::vector<TensorRow<ConvBlock>> conv_block_table(const char* prefix) {
  // Joins prefix and part around a layer index that stays open: "codec.wave_post_net.blocks" with
  // "conv1.weight" gives "codec.wave_post_net.blocks.%d.conv1.weight".
  auto n = [&](const char* part) { return core_frame::kept_name(std::string(prefix) + ".%d." + part); };
  return {
      {n("norm1.weight"), &ConvBlock::norm1_w, kOpt, 0, kVec},  {n("norm1.bias"), &ConvBlock::norm1_b, kOpt, 0, kVec},
      {n("conv1.weight"), &ConvBlock::conv1_w, kOpt, 0, kConv}, {n("conv1.bias"), &ConvBlock::conv1_b, kOpt, 0, kVec},
      {n("norm2.weight"), &ConvBlock::norm2_w, kOpt, 0, kVec},  {n("norm2.bias"), &ConvBlock::norm2_b, kOpt, 0, kVec},
      {n("conv2.weight"), &ConvBlock::conv2_w, kOpt, 0, kConv}, {n("conv2.bias"), &ConvBlock::conv2_b, kOpt, 0, kVec},
  };
}

const std::vector<TensorRow<UpsampleLayer>>& upsample_layer_table() {
  static const std::vector<TensorRow<UpsampleLayer>> rows = {
      {"codec.wave_upsampler.upsample_layers.%d.weight", &UpsampleLayer::w, kOpt, 0, kConv},
      {"codec.wave_upsampler.upsample_layers.%d.bias", &UpsampleLayer::b, kOpt, 0, kVec},
      {"codec.wave_upsampler.snake_activations.%d.alpha", &UpsampleLayer::alpha, kOpt, 0, kVec},
      {"codec.wave_upsampler.snake_activations.%d.beta", &UpsampleLayer::beta, kOpt, 0, kVec},
  };
  return rows;
}

// These names hold no layer index, so load binds them with bind_globals instead of bind_fixed, and
// only for a file that has the upsampler.
const std::vector<TensorRow<UpsamplerEnds>>& upsampler_ends_table() {
  static const std::vector<TensorRow<UpsamplerEnds>> rows = {
      {"codec.wave_upsampler.out_proj.weight", &UpsamplerEnds::out_w, kOpt, 0, kConv},
      {"codec.wave_upsampler.out_proj.bias", &UpsamplerEnds::out_b, kOpt, 0, kVec},
      {"codec.wave_upsampler.out_snake.alpha", &UpsamplerEnds::snake_alpha, kOpt, 0, kVec},
      {"codec.wave_upsampler.out_snake.beta", &UpsamplerEnds::snake_beta, kOpt, 0, kVec},
  };
  return rows;
}

namespace {

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character, which
// callers must test before using it as a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_vocab_key(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash in last place has nothing to escape and is copied like an ordinary character.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (raw.size() - (i + 1) < 4) break;  // dropped; what follows is copied as it stands
        uint32_t cp = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int d = hex_digit(raw[i + k]);
          if (d < 0) break;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        core_utf8::append_utf8(out, cp);
        // Leaves i on the last of the four digits; the loop's own increment then steps past it.
        i += 4;
        break;
      }
      default:
        // An escape not listed above, such as \/ or \b, keeps its backslash and comes out as two
        // characters.
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

std::string decode_merge_part(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char e = raw[i + 1];
      if (e == '"' || e == '\\' || e == 'n') {
        out.push_back(e == 'n' ? '\n' : e);
        ++i;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

namespace {

// The text from just after the opening quote at `pos` to the next quote not
// escaped by a backslash; `pos` ends past the closing quote. False when
// there is none.
bool quoted(const std::string& s, size_t& pos, std::string& out) {
  size_t i = pos;
  while (i < s.size() && s[i] != '"') {
    // Steps over the escaped character as well, so an escaped quote does not end the string.
    if (s[i] == '\\') ++i;
    ++i;
  }
  // After a trailing backslash i can stand one past the end, hence the comparison with >= and not
  // ==. On failure pos and out are left as they were.
  if (i >= s.size()) return false;
  // The text is handed out with its escapes intact; decoding is left to the caller, since keys and
  // merges follow different rules.
  out.assign(s, pos, i - pos);
  pos = i + 1;
  return true;
}

// The comma counts as blank, so the list readers skip separators and white space in one go and
// accept repeated or trailing commas.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

// Reads a run of decimal digits at i and leaves i on the first character after it. Without a digit
// the result is 0.
int64_t digits(const std::string& s, size_t& i, bool allow_sign) {
  bool neg = false;
  if (allow_sign && i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Once v reaches 2^40 further digits are consumed but no longer added, so the product cannot
    // overflow 64 bits. Such a value still lies far above the largest permitted vocab_size of
    // 2^24, so the id cap in load_tokenizer rejects it.
    if (v < (int64_t{1} << 40)) v = v * 10 + (s[i] - '0');
    ++i;
  }
  return neg ? -v : v;
}

// Fills ranks from the merges list, where an earlier entry gets a lower rank. Both the pair form
// and the single-string form are accepted. Malformed text ends the reading quietly, and the merges
// stored up to then remain.
void read_merges(const std::string& s, std::unordered_map<std::string, int32_t>& ranks) {
  size_t at = s.find("\"merges\"");
  if (at == std::string::npos) return;
  at = s.find('[', at);
  if (at == std::string::npos) return;
  size_t i = at + 1;
  int32_t rank = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      ++i;
    } else if (c == ']') {
      return;
    } else if (c == '[') {
      std::string a;
      std::string b;
      size_t q = s.find('"', i);
      if (q == std::string::npos) return;
      ++q;
      if (!quoted(s, q, a)) return;
      q = s.find('"', q);
      if (q == std::string::npos) return;
      ++q;
      if (!quoted(s, q, b)) return;
      // The pair ["a", "b"] is stored under "a b", the same key the single-string form produces. A
      // repeated pair takes the later rank.
      ranks[decode_merge_part(a) + " " + decode_merge_part(b)] = rank++;
      // The search starts behind the second string's closing quote, so a bracket that is part of a
      // merge piece is not mistaken for the end of the pair.
      const size_t close = s.find(']', q);
      if (close == std::string::npos) return;
      i = close + 1;
    } else if (c == '"') {
      // The single-string form "left right".
      size_t q = i + 1;
      std::string both;
      if (!quoted(s, q, both)) return;
      const std::string d = decode_merge_part(both);
      const size_t sp = d.find(' ');
      // A string without a space is no pair; it is skipped and uses up no rank.
      if (sp != std::string::npos) ranks[d] = rank++;
      i = q;
    } else {
      // Stepping over an unexpected character keeps the loop moving towards the end of the text.
      ++i;
    }
  }
}

// Added tokens: (id, content) pairs as they stand.
std::vector<std::pair<int64_t, std::string>> read_added(const std::string& s) {
  std::vector<std::pair<int64_t, std::string>> out;
  size_t at = s.find("\"added_tokens\"");
  if (at == std::string::npos) return out;
  at = s.find('[', at);
  if (at == std::string::npos) return out;
  size_t i = at + 1;
  while (true) {
    const size_t open = s.find('{', i);
    if (open == std::string::npos) break;
    const size_t close = s.find('}', open);
    if (close == std::string::npos) break;
    const std::string obj = s.substr(open, close - open + 1);
    const size_t idk = obj.find("\"id\"");
    const size_t ck = obj.find("\"content\"");
    if (idk != std::string::npos && ck != std::string::npos) {
      // The 4 is the length of "id" with its quotes; the 9 used for "content" below is counted the
      // same way. Both searches thus begin behind the key and find its value.
      size_t colon = obj.find(':', idk + 4);
      int64_t id = 0;
      if (colon != std::string::npos) {
        size_t d = colon + 1;
        while (d < obj.size() && obj[d] == ' ') ++d;
        // With no sign allowed the id cannot be negative, so load_tokenizer only has to test it
        // against the upper limit before indexing.
        id = digits(obj, d, false);
      }
      const size_t q1 = obj.find('"', ck + 9);
      const size_t q2 = q1 == std::string::npos ? std::string::npos : obj.find('"', q1 + 1);
      if (q2 == std::string::npos) break;
      out.emplace_back(id, obj.substr(q1 + 1, q2 - q1 - 1));
    }
    i = close + 1;
    while (i < s.size() && is_blank(s[i])) ++i;
    // The closing bracket must end the loop here, or the next search for an opening brace would
    // run on into later sections of the file.
    if (i >= s.size() || s[i] == ']') break;
  }
  return out;
}

}  // namespace

// Returns 0 on success and -1 on failure. The checks that return -1 all come before the first
// write to the context, so a rejected file leaves its tables alone. Vocabulary, merges and added
// tokens are then applied in that order; a file without merges or added tokens is still accepted.
int32_t load_tokenizer(miotts_context& c, const char* path) {
  // A tokenizer file of the largest vocabularies is tens of megabytes.
  constexpr uint64_t kMaxTokenizerBytes = uint64_t{256} << 20;
  std::string s;
  if (!core_gguf::read_regular(path, kMaxTokenizerBytes, "tokenizer file", kTag, s)) return -1;

  size_t at = s.find("\"vocab\"");
  if (at == std::string::npos) return -1;
  at = s.find('{', at);
  if (at == std::string::npos) return -1;
  // Entries are collected here first because the table can be sized only when the largest accepted
  // id is known. A key that occurs twice keeps its later id.
  std::unordered_map<std::string, int64_t> temp;
  size_t i = at + 1;
  while (true) {
    while (i < s.size() && is_blank(s[i])) ++i;
    // The closing brace of the vocabulary ends the loop here, as does anything else that is not
    // the start of a key.
    if (i >= s.size() || s[i] != '"') break;
    ++i;
    std::string raw;
    if (!quoted(s, i, raw)) break;
    while (i < s.size() && (s[i] == ':' || s[i] == ' ')) ++i;
    temp[decode_vocab_key(raw)] = digits(s, i, true);
  }
  // Ids beyond the model's vocabulary would size the table by the file alone.
  const int64_t cap = c.hp.vocab_size;
  size_t capped = 0;
  int64_t largest = -1;
  for (auto it = temp.begin(); it != temp.end();) {
    if (it->second >= cap) {
      ++capped;
      // erase returns the next entry, so this path must not advance the iterator again.
      it = temp.erase(it);
      continue;
    }
    largest = std::max(largest, it->second);
    ++it;
  }
  if (capped > 0) {
    std::fprintf(stderr, "miotts: WARNING: %zu vocab entries with ids at or above vocab_size %lld skipped\n", capped,
                 static_cast<long long>(cap));
  }
  // Negative ids do not raise largest, so a vocabulary holding nothing else is refused here,
  // before the size below is computed from it.
  if (temp.empty() || largest < 0) return -1;

  // The table reaches up to the largest id, and unused ids keep an empty piece: ids 0, 1 and 5
  // give six entries with 2 to 4 empty.
  c.vocab.assign(static_cast<size_t>(largest + 1), std::string());
  c.token_to_id.clear();
  c.token_to_id.max_load_factor(1.0f);
  for (const auto& [key, id] : temp) {
    // Negative ids survive the cap above and are dropped here, before they could be used as an
    // index.
    if (id < 0) continue;
    c.vocab[static_cast<size_t>(id)] = key;
    c.token_to_id[key] = static_cast<int32_t>(id);
  }
  c.merge_rank.max_load_factor(1.0f);
  read_merges(s, c.merge_rank);
  size_t added_capped = 0;
  for (const auto& [id, content] : read_added(s)) {
    if (id >= cap) {
      ++added_capped;
      continue;
    }
    // Added tokens may lie behind the base vocabulary. With 100 pieces, id 105 grows the table to
    // 106 entries and leaves 100 to 104 empty; the cap above bounds this growth.
    if (static_cast<size_t>(id) >= c.vocab.size()) c.vocab.resize(static_cast<size_t>(id) + 1);
    // Runs after the vocabulary was stored, so an added token replaces the piece already held at
    // its id.
    c.vocab[static_cast<size_t>(id)] = content;
    c.token_to_id[content] = static_cast<int32_t>(id);
  }
  if (added_capped > 0) {
    std::fprintf(stderr, "miotts: WARNING: %zu added tokens with ids at or above vocab_size %lld skipped\n",
                 added_capped, static_cast<long long>(cap));
  }
  c.tokenizer_loaded = true;
  const struct {
    const char* name;
    int32_t id;
  } specials[] = {{"<|im_start|>", 151644}, {"<|im_end|>", 151645}, {"<|endoftext|>", 151643}};
  // These lookups only report. A special token that is absent or has another id prints a warning,
  // and the function still returns 0.
  for (const auto& sp : specials) {
    auto it = c.token_to_id.find(sp.name);
    if (it == c.token_to_id.end()) {
      std::fprintf(stderr, "miotts: WARNING: special token '%s' not found in vocab\n", sp.name);
    } else if (it->second != sp.id) {
      std::fprintf(stderr, "miotts: WARNING: '%s' has id %d, expected %d\n", sp.name, it->second, sp.id);
    }
  }
  std::fprintf(stderr, "miotts: tokenizer: %zu tokens, %zu merges, %zu token_to_id entries\n", c.vocab.size(),
               c.merge_rank.size(), c.token_to_id.size());
  return 0;
}

namespace {

template <typename L>
bool bind_fixed(const std::map<std::string, ggml_tensor*>& map, const std::vector<TensorRow<L>>& rows, uint32_t n,
                std::vector<L>& out) {
  return core_frame::bind_layers(map, rows, n, out, kTag).ok;
}

// Each step relies on earlier ones: backends before weights, keys before layer counts, bound
// layers before the cache check. On false the context may be partly filled; nothing is released
// here.
bool load(miotts_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!c.frame.open_backends(setup, c.params.n_threads, true, core_frame::gpu_backend)) return false;
  // Opened backends are not enough: without one in frame.gpu the load stops.
  if (!c.frame.gpu) {
    std::fprintf(stderr, "miotts: failed to init backend\n");
    return false;
  }
  core_frame::OwnWords words;  // the default lines are this family's
  if (!c.weights.open(path, kTag, words)) return false;
  const gguf_context* g = c.weights.gguf.get();
  // The head width's default follows the width and head count just read.
  if (!core_frame::read_keys(g, key_table(), c.hp, kTag)) return false;
  const uint32_t derived = c.hp.d_model / c.hp.n_heads;
  // Stored before the second read so that it stands when the file has no miotts.head_dim. A width
  // of 1024 with 16 heads gives 64; the division drops any remainder.
  c.hp.head_dim = derived;
  const KeyRow<Hparams> head_row{"miotts.head_dim", &Hparams::head_dim, range(1, 4096)};
  if (!core_frame::read_keys(g, std::vector<KeyRow<Hparams>>{head_row}, c.hp, kTag)) return false;
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "miotts: %u layers, %u heads (%u KV), d=%u, vocab=%u\n", c.hp.n_layers, c.hp.n_heads,
                 c.hp.n_kv_heads, c.hp.d_model, c.hp.vocab_size);
    std::fprintf(stderr, "miotts: codec=%uHz, FSQ codebook=%u, n_fft=%u\n", c.hp.frame_rate, c.hp.codebook_size,
                 c.hp.n_fft);
  }
  // The tensors are loaded only after the keys were accepted, so a file with unusable metadata is
  // turned away before that work.
  if (!c.weights.load(path, c.frame.main, kTag, words)) return false;

  const auto& map = c.weights.tensors;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok) return false;
  // Without an output matrix of its own the model reuses the token embedding for its logits. Both
  // members then point to the same tensor.
  if (c.g.output == nullptr) c.g.output = c.g.token_embd;
  if (!bind_fixed(map, llm_layer_table(), c.hp.n_layers, c.layers)) return false;
  if (!bind_fixed(map, prenet_layer_table(), c.hp.prenet_layers, c.prenet)) return false;
  if (!bind_fixed(map, decoder_layer_table(), c.hp.decoder_layers, c.decoder)) return false;
  // The count of two blocks is fixed here and in the post net and upsampler calls, while the
  // transformer layer counts come from the file's keys.
  if (!bind_fixed(map, conv_block_table("codec.wave_prior_net.blocks"), 2, c.prior_net)) return false;
  if (!bind_fixed(map, conv_block_table("codec.wave_post_net.blocks"), 2, c.post_net)) return false;
  // The first upsampling weight decides whether the file has an upsampler at all. Without it the
  // whole group is left unbound, and that is no error.
  if (core_gguf::try_get(map, "codec.wave_upsampler.upsample_layers.0.weight") != nullptr) {
    c.has_upsampler = true;
    if (!bind_fixed(map, upsample_layer_table(), 2, c.upsample)) return false;
    if (!bind_fixed(map, conv_block_table("codec.wave_upsampler.resnet_blocks"), 2, c.upsample_blocks)) return false;
    if (!core_frame::bind_globals(map, upsampler_ends_table(), c.upsampler, kTag).ok) return false;
    if (c.params.verbosity >= 1) std::fprintf(stderr, "miotts: UpSampler loaded (44.1kHz v2 codec)\n");
  }

  // The cache is as wide as the key projections that fill it, or, where the
  // file holds none, no larger than its weights justify.
  if (!core_kv_cache::projections_justify(
          kTag, "the language model's cache", c.hp.head_dim, c.hp.n_kv_heads, c.hp.d_model,
          core_kv_cache::key_projections(c.layers, &LlmLayer::k),
          2 * core_frame::kv_bytes(GGML_TYPE_F16, c.hp.head_dim, kKvPositions, c.hp.n_kv_heads, c.hp.n_layers),
          core_frame::tensor_data_bytes(c.weights.gguf.get()))) {
    return false;
  }
  // Keys and values are both F16, which matches the factor 2 in the size checked above. For a head
  // width of 64, 4 key/value heads, 24 layers and 4096 positions, each half holds 25165824 values,
  // or 48 MiB.
  if (!c.kv.alloc(c.frame.main, GGML_TYPE_F16, GGML_TYPE_F16, c.hp.head_dim, kKvPositions, c.hp.n_kv_heads,
                  c.hp.n_layers)) {
    std::fprintf(stderr, "miotts: failed to allocate KV cache\n");
    return false;
  }
  if (!c.frame.make_scheduler(setup)) {
    std::fprintf(stderr, "miotts: failed to create scheduler\n");
    return false;
  }
  // Starts as all zeros. The key's range allows a width of 0, which gives an empty vector.
  c.global_vec.assign(c.hp.global_dim, 0.0f);

  // A token list inside the model file takes precedence; the neighbouring tokenizer.json is then
  // not looked at.
  if (!c.hp.tokens.empty()) {
    c.vocab = c.hp.tokens;
    c.token_to_id = core_frame::last_wins(c.hp.tokens);
    // A merge's rank is its position in the list, as in read_merges.
    c.merge_rank = core_frame::last_wins(c.hp.merges);
    c.tokenizer_loaded = true;
    if (c.params.verbosity >= 1) {
      std::fprintf(stderr, "miotts: tokenizer (GGUF): %zu tokens, %zu merges\n", c.vocab.size(), c.merge_rank.size());
    }
  } else {
    const std::string p(path);
    // Accepts either kind of path separator. "models/a.gguf" leads to "models/tokenizer.json", and
    // a bare "a.gguf" to "./tokenizer.json".
    const size_t cut = p.find_last_of("/\\");
    const std::string side = (cut == std::string::npos ? std::string(".") : p.substr(0, cut)) + "/tokenizer.json";
    // A failure here does not fail the load: the context is returned without a tokenizer path, and
    // a tokenizer can still be loaded afterwards.
    if (load_tokenizer(c, side.c_str()) == 0) {
      c.tokenizer_path = side;
      if (c.params.verbosity >= 1) std::fprintf(stderr, "miotts: tokenizer (auto): loaded from %s\n", side.c_str());
    }
  }
  // The lists were copied into the context's own tables above, so they are emptied only after the
  // branch that tests and reads them.
  c.hp.tokens.clear();
  c.hp.merges.clear();
  // Has to come after the cache check, which still reads the tensor sizes from this metadata.
  c.weights.close_metadata();
  if (c.params.verbosity >= 1) {
    // The summary shows NO for a missing optional tensor, since the bindings let such a file
    // through with a null pointer.
    auto yes = [](const ggml_tensor* t) { return t != nullptr ? "yes" : "NO"; };
    std::fprintf(stderr, "miotts: loaded OK (%zu LLM layers, FSQ proj %s, prenet[0].wq %s, prenet_out_proj %s)\n",
                 c.layers.size(), yes(c.g.fsq_w), c.prenet.empty() ? "EMPTY" : yes(c.prenet[0].wq),
                 yes(c.g.prenet_out_w));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::miotts

extern "C" {

// Takes the shared defaults and then sets this family's own temperature and token limit on top.
miotts_context_params miotts_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<miotts_context_params>(false);
  p.temperature = 0.8f;
  p.max_tokens = 750;
  return p;
}

// Hands load to the shared wrapper as the filling step, together with miotts_free as the matching
// way to dispose of a context.
miotts_context* miotts_init_from_file(const char* path, miotts_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "miotts", params, orvikasr::miotts::load, miotts_free);
}

// Returns -1 for a null argument or a file that cannot be used. Running out of memory is also
// turned into -1, so that this exception does not cross the C interface.
int32_t miotts_load_tokenizer(miotts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  try {
    return orvikasr::miotts::load_tokenizer(*ctx, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "miotts: out of memory while reading '%s'\n", path);
    return -1;
  }
}

// Deleting a null pointer does nothing, so null is accepted.
void miotts_free(miotts_context* ctx) { delete ctx; }

}  // extern "C"
