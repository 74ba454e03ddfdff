// The FireRed punctuation restorer: loader, tokenizers, chunked encoder and
// the rebuilding of the text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/diagnostics/dev_dump.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/text/wordpiece.h"
#include "families/fireredpunc/fireredpunc_tables.h"

namespace orvikasr::fireredpunc {

using core_frame::KeyRow;
using core_frame::range;
using core_frame::TensorKind;
using core_frame::TensorRow;
using core_gguf::TensorUse;

namespace {
// Restores punctuation and sentence case in a text. Loading checks the file's values, tensor
// shapes and special ids against each other before a scheduler is made. Each call turns the text
// into ids, runs the encoder over chunks of them to get one class per id, and then walks the words
// again, appending after each word the mark for the class of its last token. Both walks must agree
// on how many tokens a word has, because a running token count is the only link between words and
// classes. Marks and letter case are adjusted last, on the finished string.
constexpr const char* kTag = "fireredpunc";
}  // namespace

// The lower bound of 3 on max_seq_len matters to classify, which takes off 2 for the special
// tokens and steps through the ids by the rest: 3 still gives chunks of 1, while 2 would give a
// step of 0. The caps on ids and pieces keep the later casts to int32_t exact.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"fireredpunc.hidden_size", &Hparams::hidden_size, range(1, 16384)},
      {"fireredpunc.n_heads", &Hparams::n_heads, range(1, 1024)},
      {"fireredpunc.n_layers", &Hparams::n_layers, range(1, 256)},
      {"fireredpunc.max_seq_len", &Hparams::max_seq_len, range(3, 65536)},
      {"fireredpunc.n_classes", &Hparams::n_classes, range(1, 4096)},
      {"fireredpunc.cls_id", &Hparams::cls_id, range(0, 1 << 24)},
      {"fireredpunc.pad_id", &Hparams::pad_id, range(0, 1 << 24)},
      {"fireredpunc.unk_id", &Hparams::unk_id, range(0, 1 << 24)},
      {"fireredpunc.use_sentencepiece", &Hparams::use_sentencepiece},
      {"fireredpunc.max_piece_bytes", &Hparams::max_piece_bytes, range(0, 4096)},
      {"fireredpunc.labels", &Hparams::labels, range(0, 4096)},
      {"tokenizer.ggml.tokens", &Hparams::pieces, range(1, 1 << 24)},
      {"tokenizer.ggml.scores", &Hparams::scores, range(0, 1 << 24)},
  };
  return rows;
}

const std::vector<TensorRow<Head>>& head_table() {
  static const std::vector<TensorRow<Head>> rows = {
      {"cls.weight", &Head::w},
      {"cls.bias", &Head::b, TensorKind::kFatal, 0, TensorUse::kElementwise},
  };
  return rows;
}

namespace {

// This id is not read from the file but follows from the kind of tokenizer alone, which is why
// check_ids compares it with the embedding table.
int32_t end_id(const fireredpunc_context& c) { return c.hp.use_sentencepiece ? 2 : 102; }

// Tests the relations between values that the separate ranges in key_table cannot express. It
// reads tensor dimensions, so load calls it after the shape checks.
bool check_ids(const fireredpunc_context& c) {
  const int64_t rows = c.emb.tok->ne[1];
  // Has to agree with the position numbers classify hands out. With SentencePiece, max_seq_len 512
  // and pad_id 1, positions start at 2 and a full input ends at 513, so 514 rows are needed;
  // without SentencePiece they start at 0 and 512 rows are enough.
  const int64_t pos_needed =
      static_cast<int64_t>(c.hp.max_seq_len) + (c.hp.use_sentencepiece ? static_cast<int64_t>(c.hp.pad_id) + 1 : 0);
  if (static_cast<int64_t>(c.hp.pieces.size()) > rows) {
    std::fprintf(stderr, "%s: %zu vocabulary pieces but %lld embedding rows\n", kTag, c.hp.pieces.size(),
                 static_cast<long long>(rows));
    return false;
  }
  // No scores at all is a valid file: tokenize then matches greedily instead of running the
  // Viterbi search. When there are scores, each piece needs one.
  if (!c.hp.scores.empty() && c.hp.scores.size() != c.hp.pieces.size()) {
    std::fprintf(stderr, "%s: %zu scores for %zu pieces\n", kTag, c.hp.scores.size(), c.hp.pieces.size());
    return false;
  }
  // classify puts these ids into the input without testing them, and unk_id is even its
  // replacement for ids that are out of range, so they must be valid rows from the start.
  for (int64_t id : {static_cast<int64_t>(c.hp.cls_id), static_cast<int64_t>(c.hp.unk_id),
                     static_cast<int64_t>(end_id(c))}) {
    if (id >= rows) {
      std::fprintf(stderr, "%s: special id %lld is outside the %lld-row embedding table\n", kTag,
                   static_cast<long long>(id), static_cast<long long>(rows));
      return false;
    }
  }
  if (c.emb.pos->ne[1] < pos_needed) {
    std::fprintf(stderr, "%s: %lld positions, but max_seq_len %u needs %lld\n", kTag,
                 static_cast<long long>(c.emb.pos->ne[1]), c.hp.max_seq_len, static_cast<long long>(pos_needed));
    return false;
  }
  if (c.hp.hidden_size % c.hp.n_heads != 0) {
    std::fprintf(stderr, "%s: hidden_size %u is not a multiple of n_heads %u\n", kTag, c.hp.hidden_size, c.hp.n_heads);
    return false;
  }
  return true;
}

// The order matters: the first two steps fill the hyper-parameters and bind the tensors that the
// checks then read. The scheduler is made only for a model that has passed them.
bool load(fireredpunc_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  if (!core_text_encoder::load_post_norm(c, path, key_table(), setup)) return false;
  if (!core_frame::bind_globals(c.frame.weights.tensors, head_table(), c.head, kTag).ok) return false;
  int64_t ff = 0;
  const int64_t h = c.hp.hidden_size;
  if (!core_text_encoder::check_post_norm(c.emb, c.layers, h, ff, kTag) ||
      !core_text_encoder::check_shape(c.head.w, h, c.hp.n_classes, kTag) ||
      !core_text_encoder::check_shape(c.head.b, c.hp.n_classes, 0, kTag) || !check_ids(c)) {
    return false;
  }
  return c.frame.make_scheduler(setup);
}

// Class 0 means no mark. The number of labels is not compared with n_classes at load, so a class
// past the last label also gives none. The pointer refers to the string inside the context and is
// good only while that string is unchanged.
const char* mark_of(const fireredpunc_context& c, int32_t cls) {
  if (cls <= 0 || static_cast<size_t>(cls) >= c.hp.labels.size()) return nullptr;
  return c.hp.labels[static_cast<size_t>(cls)].c_str();
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Each wide mark is three bytes long and pairs with the ASCII mark at the same index below.
// latin_marks depends on both facts, and fix_case treats entries 1 to 3, but not entry 0, as the
// end of a sentence.
constexpr const char* kWideMarks[] = {"\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};
constexpr const char* kAsciiTwins[] = {",", ".", "?", "!"};

// Text that already ends in a mark keeps it, so a predicted full stop after "Hello," changes
// nothing. An empty label counts as no mark.
void append_mark(std::string& out, const char* mark) {
  if (mark == nullptr || *mark == '\0') return;
  if (!out.empty() && std::strchr("!,.:;?", out.back()) != nullptr) return;
  for (const char* w : kWideMarks) {
    if (ends_with(out, w)) return;
  }
  out += mark;
}

// Bytes of characters outside ASCII never match. Words written wholly in such characters therefore
// get no space between them when rebuild joins the text.
bool has_alnum_or_hash(const std::string& w) {
  for (char ch : w) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '#') return true;
  }
  return false;
}

// Tokenizes one word again just to learn its token count; the ids are thrown away. The vocabulary,
// lower-casing and unmatched-word rule have to stay the same as in the routes of tokenize that
// keep no words, or rebuild reads its classes at the wrong places.
int32_t count_word_tokens(const fireredpunc_context& c, const std::string& word) {
  if (c.hp.use_sentencepiece) {
    core_spm::Vocab v{&c.piece_to_id, &c.hp.scores, static_cast<int32_t>(c.hp.unk_id),
                      static_cast<int32_t>(c.hp.max_piece_bytes)};
    std::vector<int32_t> ids;
    if (!c.hp.scores.empty()) {
      core_spm::viterbi(v, core_spm::join_words(word), ids);
    } else {
      ids = core_spm::greedy_words(v, word);
    }
    return static_cast<int32_t>(ids.size());
  }
  std::vector<int32_t> ids;
  return core_wordpiece::encode_word(c.piece_to_id, core_wordpiece::ascii_lower(word),
                                     static_cast<int32_t>(c.hp.unk_id), core_wordpiece::Unmatched::kUnknownTail, ids);
}

// Only the presence of the variable counts, so setting it to 0 turns the output on as well.
bool debug_on() { return orvikasr_env::value("FIREREDPUNC_DEBUG") != nullptr; }

// Appends one line per token to the developer's logits file.
void dump_logits(const float* logits, int64_t m, int64_t n_classes) {
  // The file is opened and closed once per chunk. Append mode is what lets the chunks of a long
  // text, and of later calls, follow one another in it.
  std::FILE* f = core_dev_dump::open(orvikasr_env::value("FIREREDPUNC_DUMP_LOGITS"), core_dev_dump::Mode::kAppend);
  if (f == nullptr) return;
  for (int64_t t = 0; t < m; ++t) {
    for (int64_t k = 0; k < n_classes; ++k) std::fprintf(f, k == 0 ? "%.7g" : " %.7g", logits[t * n_classes + k]);
    std::fputc('\n', f);
  }
  std::fclose(f);
}

// The embedding row min(n - 1, 15): its first 8 values and its norm.
void print_embedding(ggml_tensor* emb, int64_t n) {
  const int64_t h = emb->ne[0];
  const int64_t r = std::min<int64_t>(n - 1, 15);
  std::vector<float> row(static_cast<size_t>(h));
  ggml_backend_tensor_get(emb, row.data(), static_cast<size_t>(r) * emb->nb[1], static_cast<size_t>(h) * sizeof(float));
  std::fprintf(stderr, "fireredpunc: emb[%d][:8] = [", static_cast<int>(r));
  double ss = 0.0;
  for (int64_t i = 0; i < h; ++i) {
    if (i < 8) std::fprintf(stderr, i == 0 ? "%.6f" : ", %.6f", static_cast<double>(row[static_cast<size_t>(i)]));
    ss += static_cast<double>(row[static_cast<size_t>(i)]) * row[static_cast<size_t>(i)];
  }
  std::fprintf(stderr, "]\nfireredpunc: emb[%d] norm = %.6f\n", static_cast<int>(r), std::sqrt(ss));
}

}  // namespace

// Takes one of three routes. SentencePiece wins over mode.pretokenize. Only the pretokenizing
// route records words with their token counts and sets has_words; for the other two, rebuild
// splits the input again and counts for itself.
Tokens tokenize(const fireredpunc_context& c, const std::string& text, const Mode& mode) {
  Tokens t;
  const auto unk = static_cast<int32_t>(c.hp.unk_id);
  if (c.hp.use_sentencepiece) {
    core_spm::Vocab v{&c.piece_to_id, &c.hp.scores, unk, static_cast<int32_t>(c.hp.max_piece_bytes)};
    if (!c.hp.scores.empty()) {
      core_spm::viterbi(v, core_spm::join_words(text), t.ids);
    } else {
      t.ids = core_spm::greedy_words(v, text);
    }
    return t;
  }
  if (mode.pretokenize) {
    t.has_words = true;
    for (const std::string& w : core_wordpiece::pretokenize(text)) {
      // The normalised form is used only for the vocabulary lookup. The word is stored as it was
      // written, so the output keeps its spelling.
      const int32_t n = core_wordpiece::encode_word(c.piece_to_id, core_wordpiece::normalize_word(w), unk,
                                                    core_wordpiece::Unmatched::kPerCharacter, t.ids);
      t.words.push_back({w, n});
    }
    return t;
  }
  // Lower-casing affects the lookup alone. rebuild calls split_plain on the same input, so it
  // meets the same words in the same order.
  for (const std::string& w : core_wordpiece::split_plain(text)) {
    core_wordpiece::encode_word(c.piece_to_id, core_wordpiece::ascii_lower(w), unk,
                                core_wordpiece::Unmatched::kUnknownTail, t.ids);
  }
  return t;
}

// Returns exactly one class per id, even when a chunk fails, because rebuild finds classes by
// position. Chunks do not overlap and are run separately, so a token near an edge gets no context
// from the neighbouring chunk.
std::vector<int32_t> classify(fireredpunc_context& c, const std::vector<int32_t>& ids, const Mode& mode) {
  std::vector<int32_t> classes;
  classes.reserve(ids.size());
  // Room is kept for the opening and the closing id, even in a mode that adds no closing one. With
  // max_seq_len 512, 1000 ids are run as chunks of 510 and 490.
  const size_t chunk = c.hp.max_seq_len - 2;
  const bool end = c.hp.use_sentencepiece || mode.end_token;
  const float eps = c.hp.use_sentencepiece ? 1e-5f : 1e-12f;
  const int32_t pos0 = c.hp.use_sentencepiece ? static_cast<int32_t>(c.hp.pad_id) + 1 : 0;
  const int64_t nc = c.hp.n_classes;
  const int64_t rows = c.emb.tok->ne[1];
  const bool debug = debug_on();
  for (size_t k0 = 0; k0 < ids.size(); k0 += chunk) {
    const size_t m = std::min(chunk, ids.size() - k0);
    std::vector<int32_t> in{static_cast<int32_t>(c.hp.cls_id)};
    for (size_t i = 0; i < m; ++i) {
      const int32_t id = ids[k0 + i];
      // An id with no embedding row is replaced, since the row lookup in the graph would otherwise
      // reach outside the table.
      in.push_back(id >= 0 && id < rows ? id : static_cast<int32_t>(c.hp.unk_id));
    }
    if (end) in.push_back(end_id(c));
    const auto n = static_cast<int64_t>(in.size());
    bool ok = false;
    std::vector<float> logits;
    // The last field is no_alloc: this context holds only tensor and graph descriptions, in a
    // buffer reused for each chunk. The data memory comes from the scheduler. The graph is built
    // anew each time because its length n can change with the chunk.
    ggml_init_params ip{c.frame.compute_meta.size(), c.frame.compute_meta.data(), true};
    ggml_context_ptr gctx(ggml_init(ip));
    if (gctx) {
      ggml_context* g = gctx.get();
      ggml_cgraph* gf = ggml_new_graph_custom(g, 16384, false);
      core_text_encoder::EncoderInputs inputs;
      ggml_tensor* x = core_text_encoder::post_norm_encoder(g, c.emb, c.layers, n, c.hp.n_heads, eps,
                                                            core_text_encoder::Attention::kFused, inputs);
      // Starts one row in and takes m rows, which drops the opening id and, if present, the
      // closing one. For m = 3 with both added, the encoder yields rows 0 to 4 and the view covers
      // 1 to 3. The classes therefore line up with the ids of the chunk.
      ggml_tensor* rows_m = ggml_cont(g, ggml_view_2d(g, x, x->ne[0], static_cast<int64_t>(m), x->nb[1], x->nb[1]));
      ggml_tensor* out = core_text_encoder::linear(g, rows_m, c.head.w, c.head.b);
      ggml_set_name(out, "logits");
      // Marked as an output so that the scheduler does not reuse its memory before the values are
      // read back.
      ggml_set_output(out);
      ggml_build_forward_expand(gf, out);
      if (debug) {
        ggml_set_name(inputs.embedded, "emb_out");
        // This tensor lies in the middle of the graph, where its memory would normally be reused
        // by later steps. The output flag keeps its values for print_embedding.
        ggml_set_output(inputs.embedded);
        ggml_build_forward_expand(gf, inputs.embedded);
      }
      ggml_backend_sched_t sched = c.frame.sched.get();
      // Clears the allocation of the previous chunk; the new graph cannot be placed while the
      // scheduler still holds the old one.
      ggml_backend_sched_reset(sched);
      if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
        std::fprintf(stderr, "fireredpunc: failed to allocate graph\n");
      } else {
        // The inputs can be filled only now, since their tensors have no memory before the
        // allocation has succeeded.
        std::vector<int32_t> pos(in.size());
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i) + pos0;
        const std::vector<int32_t> types(in.size(), 0);
        ggml_backend_tensor_set(inputs.ids, in.data(), 0, ggml_nbytes(inputs.ids));
        ggml_backend_tensor_set(inputs.pos, pos.data(), 0, ggml_nbytes(inputs.pos));
        ggml_backend_tensor_set(inputs.types, types.data(), 0, ggml_nbytes(inputs.types));
        if (ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS) {
          logits.resize(static_cast<size_t>(ggml_nelements(out)));
          ggml_backend_tensor_get(out, logits.data(), 0, ggml_nbytes(out));
          ok = true;
          if (debug) print_embedding(inputs.embedded, n);
        } else {
          std::fprintf(stderr, "fireredpunc: encoder compute failed\n");
        }
      }
    }
    if (!ok) {
      // The chunk's tokens keep their places: no marks for them.
      classes.insert(classes.end(), m, 0);
      continue;
    }
    dump_logits(logits.data(), static_cast<int64_t>(m), nc);
    if (debug) std::fprintf(stderr, "fireredpunc: %d tokens, %d classes\n", static_cast<int>(m), static_cast<int>(nc));
    for (size_t t = 0; t < m; ++t) {
      const float* row = logits.data() + t * static_cast<size_t>(nc);
      int32_t best = 0;
      // Picks the largest value. The comparison is strict, so a tie goes to the lower class: 0.1,
      // 2.5, 2.5 gives class 1. With a single class the result is 0, which means no mark.
      if (nc >= 2) {
        for (int64_t k = 1; k < nc; ++k) {
          if (row[k] > row[best]) best = static_cast<int32_t>(k);
        }
      }
      classes.push_back(best);
      if (debug) {
        std::fprintf(stderr, "  [%d] id=%d pred=%d logits=[", static_cast<int>(t), in[t + 1], best);
        for (int64_t k = 0; k < nc; ++k) std::fprintf(stderr, k == 0 ? "%.4f" : ", %.4f", row[k]);
        std::fprintf(stderr, "]\n");
      }
    }
  }
  return classes;
}

// Replaces wide marks by ASCII ones when the text is mainly Latin. The test is a plain majority
// over the whole string, marks included: "hello" and one wide mark count 5 letters against 1 and
// are converted, while a tie leaves the text as it is.
std::string latin_marks(const std::string& text, bool pretokenize) {
  size_t letters = 0;
  size_t wide = 0;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) ++letters;
    // Bytes from 0xE0 up open the three- and four-byte UTF-8 characters, and continuation bytes
    // are lower, so each such character is counted once. Two-byte characters count for neither
    // side.
    if (u >= 0xE0) ++wide;
  }
  if (letters <= wide) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (size_t k = 0; k < 4; ++k) {
      // Near the end of the text compare sees fewer than three bytes and finds no match, so it
      // does not read past the end.
      if (text.compare(i, 3, kWideMarks[k]) != 0) continue;
      out += kAsciiTwins[k];
      const auto alpha = [](unsigned char u) { return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'); };
      // In the pretokenizing mode rebuild leaves out the space after a predicted mark, so it is
      // put back here between two letters: "yes", a wide comma and "no" become "yes, no". In the
      // other mode the words are already separated.
      if (pretokenize && i > 0 && i + 3 < text.size() && alpha(static_cast<unsigned char>(text[i - 1])) &&
          alpha(static_cast<unsigned char>(text[i + 3]))) {
        out.push_back(' ');
      }
      i += 3;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// Works in two passes over ASCII letters: the first raises the letter that opens a sentence, the
// second raises a lone "i". Other bytes are left alone, and the length never changes.
std::string fix_case(const std::string& in, bool pretokenize) {
  std::string s = in;
  const auto lower = [](char ch) { return ch >= 'a' && ch <= 'z'; };
  const auto upper = [](char ch) { return ch >= 'A' && ch <= 'Z'; };
  const auto end = [](char ch) { return ch == '!' || ch == '.' || ch == '?'; };
  bool cap = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (i == 0) {
      if (lower(ch)) {
        s[i] = static_cast<char>(ch - 32);
        cap = false;
      } else {
        // Decides whether the capital is still owed after a first character that is not a
        // lower-case letter. "3 cats" becomes "3 Cats" without pretokenizing, but stays as it is
        // with it, where only a leading space keeps the capital pending.
        cap = !(upper(ch) || (pretokenize && ch != ' '));
      }
      if (end(ch)) cap = true;
      continue;
    }
    if (cap && lower(ch)) {
      s[i] = static_cast<char>(ch - 32);
      cap = false;
      continue;
    }
    // A sentence end makes a capital due, and spaces carry it forward. Other characters drop it
    // only in the pretokenizing mode: "ok. 5 days" ends as "Ok. 5 days" there and as "Ok. 5 Days"
    // otherwise.
    cap = end(ch) || (cap && !upper(ch) && !(pretokenize && ch != ' '));
    if (i >= 2) {
      // Looks back from the third byte of a wide mark, so it has to come after the assignment
      // above, which would overwrite the result. Starting at 1 leaves out the wide comma.
      for (size_t k = 1; k < 4; ++k) {
        if (s.compare(i - 2, 3, kWideMarks[k]) == 0) cap = true;
      }
    }
  }
  const auto follows = [&](size_t j) {
    return j >= s.size() || s[j] == ' ' || s[j] == '!' || s[j] == ',' || s[j] == '.' || s[j] == '?';
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 'i') continue;
    // The letter must stand alone: "so i went" gives an "I", while the "i" in "it" or in a later
    // "i'm" is not touched. The test for i == 0 also keeps s[i - 1] from being read before the
    // start.
    if (i == 0 ? follows(1) : (s[i - 1] == ' ' && follows(i + 1))) s[i] = 'I';
  }
  return s;
}

// Adds up token counts word by word, so total - 1 is the index of the current word's last token.
// If the first two words have 2 and 1 tokens, they take classes[1] and classes[2].
std::string rebuild(const fireredpunc_context& c, const std::string& input, const Tokens& t,
                    const std::vector<int32_t>& classes, const Mode& mode) {
  std::string out;
  if (t.has_words) {
    size_t total = 0;
    int32_t prev_class = 0;
    for (size_t i = 0; i < t.words.size(); ++i) {
      const Word& w = t.words[i];
      total += static_cast<size_t>(w.n_tokens);
      // A word without tokens would otherwise repeat the class of the word before it, and a total
      // beyond the classes would read past their end. Both cases count as no mark.
      const int32_t cls = (w.n_tokens == 0 || total > classes.size()) ? 0 : classes[total - 1];
      if (i > 0 && has_alnum_or_hash(w.text) && has_alnum_or_hash(t.words[i - 1].text) && prev_class == 0) {
        out.push_back(' ');
      }
      out += w.text;
      append_mark(out, mark_of(c, cls));
      prev_class = cls;
    }
    // Each round removes one space and searches again from the start, so a run of any length
    // shrinks to a single space.
    for (size_t p; (p = out.find("  ")) != std::string::npos;) out.erase(p, 1);
  } else {
    size_t total = 0;
    bool first = true;
    for (const std::string& w : core_wordpiece::split_plain(input)) {
      if (!first) out.push_back(' ');
      first = false;
      out += w;
      total += static_cast<size_t>(count_word_tokens(c, w));
      // The test for total > 0 covers leading words that give no tokens, where total - 1 would
      // wrap around to a huge index.
      if (total > 0 && total <= classes.size()) append_mark(out, mark_of(c, classes[total - 1]));
    }
  }
  out = latin_marks(out, mode.pretokenize);
  return fix_case(out, mode.pretokenize);
}

std::string process(fireredpunc_context& c, const std::string& text, const Mode& mode) {
  Tokens t = tokenize(c, text, mode);
  // Text without tokens goes back untouched, so it gets no case changes either.
  if (t.ids.empty()) return text;
  const std::vector<int32_t> classes = classify(c, t.ids, mode);
  return rebuild(c, text, t, classes, mode);
}

}  // namespace orvikasr::fireredpunc

extern "C" {

fireredpunc_context* fireredpunc_init_from_file(const char* path, int n_threads) {
  return orvikasr::core_frame::init_from_file<fireredpunc_context>(
      path, "fireredpunc", [&](fireredpunc_context& c) { c.n_threads = n_threads; },
      [](fireredpunc_context& c, const char* p) { return orvikasr::fireredpunc::load(c, p); }, fireredpunc_free);
}

// The result is a malloc'd string the caller has to free; null stands for a null argument or a
// lack of memory. The scheduler and the graph buffer belong to the context and are used by each
// run, so two calls on the same context must not overlap.
char* fireredpunc_process(fireredpunc_context* ctx, const char* text) {
  if (ctx == nullptr || text == nullptr) return nullptr;
  static orvikasr::fireredpunc::Mode mode;
  static bool bench = false;
  static std::once_flag once;
  // The switches are read once per process and shared by all contexts, so changing the environment
  // after the first call has no effect. Pretokenizing is on unless its variable is exactly "0";
  // the closing token has to be asked for.
  std::call_once(once, [] {
    const char* hf = orvikasr::orvikasr_env::value("ORVIKEMBED_FIREREDPUNC_HF_TOK");
    mode.pretokenize = hf == nullptr || std::strcmp(hf, "0") != 0;
    mode.end_token = orvikasr::orvikasr_env::truth(orvikasr::orvikasr_env::value("ORVIKEMBED_FIREREDPUNC_SEP"),
                                                   orvikasr::orvikasr_env::Rule::kStandard);
    bench = orvikasr::orvikasr_env::truth(orvikasr::orvikasr_env::value("FIREREDPUNC_BENCH"),
                                          orvikasr::orvikasr_env::Rule::kStandard);
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::string out;
  try {
    out = orvikasr::fireredpunc::process(*ctx, text, mode);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The copy includes the terminating zero. Plain malloc is used so that a C caller can release it
  // with free.
  char* r = static_cast<char*>(std::malloc(out.size() + 1));
  if (r != nullptr) std::memcpy(r, out.c_str(), out.size() + 1);
  if (bench) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "  fireredpunc_bench: %-22s %.2f ms\n", "process_total", ms);
  }
  return r;
}

void fireredpunc_free(fireredpunc_context* ctx) { delete ctx; }

}  // extern "C"
