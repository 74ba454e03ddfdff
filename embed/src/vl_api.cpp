// The C entry points of the vision-language model and of WeMM.
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "embed_internal.h"
#include "grammar.h"
#include "orvikembed.h"
#include "vl_model.h"
#include "wemm_model.h"

// Wraps two C++ models in C handles, so that exceptions and failures come back as a null pointer
// and an error text. Both init functions go through open_pair, which reports failures in the
// thread's error alone because no handle exists yet. Later calls lock the handle, clear its error,
// check the arguments, run the model, and on failure put the same text in the handle and in the
// thread's error. Replies and embeddings are returned as pointers into the handle, so a caller
// must copy them before the next call on that handle or its free.
struct orvikembed_lfm25vl {
  std::mutex lock;
  std::unique_ptr<orvikembed::VlModel> model;
  std::string reply;
  std::string error;
};

// `result` is the storage behind the pointer the encode calls return; the next encode call writes
// into the same vector.
struct orvikembed_wemm {
  std::mutex lock;
  std::unique_ptr<orvikembed::WemmModel> model;
  std::vector<float> result;
  std::string error;
};

namespace {

// The error text in orvikembed_lfm25vl_describe_frames spells this number out, so the two change
// together.
constexpr int32_t kMaxFrames = 64;

// Null and the empty string count as blank, since the loop then never runs. The describe call
// relies on this to treat a null grammar as no grammar.
bool blank(const char* s) {
  for (; s != nullptr && *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r' && *s != '\f' && *s != '\v') return false;
  }
  return true;
}

// A handle of the two-file models: both paths and a thread count checked,
// then `load` fills the handle's model; null with the thread's error set.
template <typename Handle, typename Load>
Handle* open_pair(const char* model_path, const char* mmproj_path, int32_t threads, Load load) {
  if (model_path == nullptr || mmproj_path == nullptr) {
    orvikembed::set_error("a model path and a vision projector path are required");
    return nullptr;
  }
  if (threads < 0) {
    orvikembed::set_error("the thread count must not be negative");
    return nullptr;
  }
  try {
    auto ctx = std::make_unique<Handle>();
    ctx->model = load();
    // `load` has already set the thread's error, so it is left untouched; the half-made handle is
    // freed on return.
    if (ctx->model == nullptr) return nullptr;
    // Clears what an earlier failure left on this thread, so that last_error on a null handle
    // answers null after a good init.
    orvikembed::set_error("");
    return ctx.release();
  } catch (const std::bad_alloc&) {
    orvikembed::set_error("out of memory");
  } catch (const std::exception& e) {
    orvikembed::set_error(std::string("internal error: ") + e.what());
  }
  return nullptr;
}

// One embedding call on a WeMM handle, under its lock: `run` answers the
// failure's text, or nothing when the handle's result holds the embedding.
template <typename Run>
const float* wemm_call(orvikembed_wemm* ctx, int32_t* out_dim, Run run) {
  // Zeroed before any check, so every failing path leaves a length of 0 beside the null pointer.
  if (out_dim != nullptr) *out_dim = 0;
  if (ctx == nullptr) {
    orvikembed::set_error("no WeMM context");
    return nullptr;
  }
  std::lock_guard hold(ctx->lock);
  ctx->error.clear();
  try {
    ctx->error = run(*ctx);
  } catch (const std::bad_alloc&) {
    ctx->error = "out of memory";
  } catch (const std::exception& e) {
    ctx->error = std::string("internal error: ") + e.what();
  }
  if (!ctx->error.empty()) {
    orvikembed::set_error(ctx->error);
    return nullptr;
  }
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(ctx->result.size());
  return ctx->result.data();
}

}  // namespace

extern "C" {

orvikembed_lfm25vl* orvikembed_lfm25vl_init(const char* model_path, const char* mmproj_path, int32_t threads) {
  return open_pair<orvikembed_lfm25vl>(model_path, mmproj_path, threads, [&] {
    return orvikembed::VlModel::load(model_path, mmproj_path, threads);
  });
}

const char* orvikembed_lfm25vl_describe_frames(orvikembed_lfm25vl* ctx, const orvikembed_frame* frames,
                                               int32_t frame_count, const char* fields_yaml, const char* json_grammar,
                                               int32_t max_tokens) {
  if (ctx == nullptr) {
    orvikembed::set_error("no vision-language context");
    return nullptr;
  }
  std::lock_guard hold(ctx->lock);
  ctx->error.clear();
  // The text is taken by value: a caller may pass last_error(), and the handle then holds its own
  // copy before set_error replaces the thread's text.
  auto fail = [&](std::string text) -> const char* {
    ctx->error = std::move(text);
    orvikembed::set_error(ctx->error);
    return nullptr;
  };
  if (frames == nullptr || frame_count < 1) return fail("at least one frame is required");
  if (frame_count > kMaxFrames) return fail("at most 64 frames are accepted per call");
  if (fields_yaml == nullptr || blank(fields_yaml)) return fail("the field schema is empty");
  if (max_tokens < 1) return fail("max_tokens must be positive");
  try {
    std::unique_ptr<orvikembed::Grammar> grammar;
    // A null, empty or white-space grammar leaves `grammar` null, and the reply is then decoded
    // without one.
    if (!blank(json_grammar)) {
      std::string why;
      grammar = orvikembed::Grammar::parse(json_grammar, why);
      if (grammar == nullptr) return fail("invalid grammar: " + why);
    }
    std::vector<orvikembed::VlFrame> list;
    for (int32_t i = 0; i < frame_count; ++i) {
      const orvikembed_frame& f = frames[i];
      if (f.channels != 3) return fail("frame " + std::to_string(i) + " has " + std::to_string(f.channels) +
                                       " channels; 3 (RGB) are required");
      // Only the pixel pointer is stored, so the caller's frames must stay alive until the call
      // returns.
      list.push_back({f.pixels, f.width, f.height, f.stride});
    }
    std::string reply;
    if (!ctx->model->describe(list, fields_yaml, grammar.get(), max_tokens, reply)) {
      return fail(orvikembed::last_error());
    }
    // The old reply is replaced only after success; a failed call leaves the text of an earlier
    // one in place.
    ctx->reply = std::move(reply);
    return ctx->reply.c_str();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}

const char* orvikembed_lfm25vl_last_error(const orvikembed_lfm25vl* ctx) {
  // Without a handle the thread's error is answered, which is how a caller learns why an init
  // returned null.
  if (ctx == nullptr) return orvikembed::last_error().empty() ? nullptr : orvikembed::last_error().c_str();
  return ctx->error.empty() ? nullptr : ctx->error.c_str();
}

void orvikembed_lfm25vl_free(orvikembed_lfm25vl* ctx) { delete ctx; }

orvikembed_wemm* orvikembed_wemm_init(const char* model_path, const char* mmproj_path, int32_t threads) {
  return open_pair<orvikembed_wemm>(model_path, mmproj_path, threads, [&] {
    return orvikembed::WemmModel::load(model_path, mmproj_path, threads);
  });
}

int32_t orvikembed_wemm_embedding_dim(const orvikembed_wemm* ctx) {
  return ctx != nullptr && ctx->model != nullptr ? ctx->model->dimension() : 0;
}

const float* orvikembed_wemm_encode_text(orvikembed_wemm* ctx, const char* text, int32_t* out_dim) {
  return wemm_call(ctx, out_dim, [&](orvikembed_wemm& c) -> std::string {
    if (text == nullptr || blank(text)) return "the text is empty";
    // An empty string means success to wemm_call, so the model's own error text is passed on only
    // when encoding fails.
    return c.model->encode_text(text, c.result) ? "" : orvikembed::last_error();
  });
}

const float* orvikembed_wemm_encode_image(orvikembed_wemm* ctx, const char* image_path, const char* instruction,
                                          int32_t* out_dim) {
  return wemm_call(ctx, out_dim, [&](orvikembed_wemm& c) -> std::string {
    if (image_path == nullptr || *image_path == '\0') return "an image path is required";
    return c.model->encode_image(image_path, instruction != nullptr ? instruction : "", c.result)
               ? ""
               : orvikembed::last_error();
  });
}

const char* orvikembed_wemm_last_error(const orvikembed_wemm* ctx) {
  if (ctx == nullptr) return orvikembed::last_error().empty() ? nullptr : orvikembed::last_error().c_str();
  return ctx->error.empty() ? nullptr : ctx->error.c_str();
}

void orvikembed_wemm_free(orvikembed_wemm* ctx) { delete ctx; }

}  // extern "C"
