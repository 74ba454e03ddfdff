// The C interface: handles with their lock and result buffer, and every
// failure as the thread's error text. No exception leaves the library.
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <atomic>
#include <cstddef>

#include "embed_models.h"
#include "face_model.h"
#include "orvikembed.h"

// Callers compiled elsewhere read records by these offsets. Four 4-byte box values end at 16, the
// score at 20 and ten landmark values at 60; 4 bytes of padding then put the 8-byte embedding
// pointer at 64. A target with 4-byte pointers stops here at compile time.
static_assert(sizeof(orvikembed_face) == 80, "a face record is 80 bytes");
static_assert(offsetof(orvikembed_face, score) == 16 && offsetof(orvikembed_face, landmarks) == 20 &&
                  offsetof(orvikembed_face, embedding) == 64 && offsetof(orvikembed_face, embedding_dim) == 72 &&
                  offsetof(orvikembed_face, reserved) == 76,
              "the face record's layout");

// The last result of each calling thread: a thread that shares the handle
// never overwrites another's floats before they are copied (map nodes stay
// where they are when others are added).
using ResultSlots = std::map<std::thread::id, std::vector<float>>;

// The init function creates the handle only once the model is loaded, so model is not null in any
// handle it returns. That is why the calls below check the handle but not the model.
struct orvikembed_ctx {
  std::mutex lock;
  std::unique_ptr<orvikembed::TextModel> model;
  int32_t threads = 0;  // of each call, within the opened count (0: that count)
  ResultSlots results;
  // The first call of a thread inserts its slot, which changes the map, so the handle's lock must
  // be held. The slot then lives as long as the handle.
  std::vector<float>& result() { return results[std::this_thread::get_id()]; }
};

struct orvikembed_vit {
  std::mutex lock;
  std::unique_ptr<orvikembed::ImageModel> model;
  ResultSlots results;
  std::vector<float>& result() { return results[std::this_thread::get_id()]; }
};

// A face model, and (on a detector) each calling thread's last records.
struct FaceSlots {
  // Each record's embedding pointer leads into the vector of the same index in embeddings, so the
  // two are replaced together.
  std::vector<orvikembed_face> records;
  std::vector<std::vector<float>> embeddings;
};
struct orvikembed_face_model {
  std::mutex lock;
  std::unique_ptr<orvikembed::FaceModel> model;
  std::map<std::thread::id, FaceSlots> results;
  FaceSlots& result() { return results[std::this_thread::get_id()]; }
};

namespace orvikembed {
namespace {

// One flag for the whole process, not per handle. It starts false, and the code here only ever
// sets it to true.
std::atomic<bool> g_biometric_use_accepted{false};

// Runs the body of a C entry point and turns an exception into error text plus the failure value.
// That parameter has the body's own return type, so nullptr and -1 convert to it. std::bad_alloc
// has to be caught first, since it derives from std::exception and would otherwise be reported as
// an internal error.
template <typename F>
auto guarded(F&& f, decltype(f()) failure) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    set_error("out of memory");
  } catch (const std::exception& e) {
    set_error(std::string("internal error: ") + e.what());
  }
  return failure;
}

// One NaN or infinity is enough to refuse the whole vector. An empty vector passes.
bool all_finite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace
}  // namespace orvikembed

extern "C" {

// The pointer leads into the calling thread's own string, so the text must be copied before
// another call on this thread replaces it.
const char* orvikembed_last_error(void) { return orvikembed::last_error().c_str(); }

// The probe serves to read the architecture name, which picks the loader; the loader is then given
// the path, not the probe. The caller owns the returned handle and releases it with
// orvikembed_free.
orvikembed_ctx* orvikembed_init(const char* model_path, int32_t threads) {
  return orvikembed::guarded(
      [&]() -> orvikembed_ctx* {
        // Clears what an earlier failure left on this thread, so text found after a failed init
        // belongs to this attempt. The encode and rerank calls do not clear it, so there the
        // return value tells success from failure, not the text.
        orvikembed::set_error("");
        if (threads < 0) {
          orvikembed::set_error("thread count must be zero (automatic) or positive");
          return nullptr;
        }
        orvikembed::ModelFile probe;
        if (!probe.open(model_path)) return nullptr;
        const std::string arch = probe.architecture();
        std::unique_ptr<orvikembed::TextModel> model;
        // Both names share one loader, which is passed the name so that it can tell the two apart.
        if (arch == "bert" || arch == "bert-rerank") {
          model = orvikembed::load_bert(model_path, threads, arch);
        } else if (arch == "deberta-v2-rerank") {
          model = orvikembed::load_deberta(model_path, threads);
        } else if (arch == "clip-text") {
          model = orvikembed::load_clip_text(model_path, threads);
        } else {
          orvikembed::set_error("architecture \"" + arch + "\" of " + model_path +
                                " is not a text model (bert, bert-rerank, deberta-v2-rerank or clip-text)");
          return nullptr;
        }
        if (!model) return nullptr;
        // If this allocation throws, the unique_ptr still owns the model and frees it, and guarded
        // returns null.
        auto* ctx = new orvikembed_ctx();
        ctx->model = std::move(model);
        return ctx;
      },
      nullptr);
}

// Needs no lock, because the model pointer is not replaced after init. A null handle answers 0.
int32_t orvikembed_is_reranker(const orvikembed_ctx* ctx) { return ctx && ctx->model->is_reranker() ? 1 : 0; }

// The floats belong to the calling thread's slot in the handle. They stay valid until this thread
// encodes on the same handle again, even if that call fails, or until the handle is freed.
const float* orvikembed_encode(orvikembed_ctx* ctx, const char* text, int32_t* out_dim) {
  // Zeroed before any check, so each failure path leaves a dimension of 0.
  if (out_dim) *out_dim = 0;
  if (ctx == nullptr || text == nullptr) {
    orvikembed::set_error("null handle or text");
    return nullptr;
  }
  // Held for the whole model run, so calls on one handle take turns. Separate handles have
  // separate locks.
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> const float* {
        std::vector<float>& out = ctx->result();
        // A named local, so that it lives until the model call below has finished.
        const orvikembed::ThreadBound bound(ctx->threads);
        if (!ctx->model->encode(text, out)) return nullptr;
        if (!orvikembed::all_finite(out)) {
          orvikembed::set_error("the embedding is not finite");
          return nullptr;
        }
        if (out_dim) *out_dim = static_cast<int32_t>(out.size());
        return out.data();
      },
      nullptr);
}

// Returns n on success and -1 on failure. Scores are copied out after the whole batch has
// succeeded, so a failed call leaves the caller's array as it was.
int32_t orvikembed_rerank_batch(orvikembed_ctx* ctx, const char* query, const char* const* documents, int32_t n,
                                float* scores) {
  // With n at 0 both arrays may be null, since neither is read or written.
  if (ctx == nullptr || query == nullptr || n < 0 || (n > 0 && (documents == nullptr || scores == nullptr))) {
    orvikembed::set_error("null handle, query or documents, or a negative count");
    return -1;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> int32_t {
        std::vector<std::string> docs;
        docs.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
          // One null entry fails the whole batch before the model runs. The index counts from
          // zero: a null third entry gives "document 2 is null".
          if (documents[i] == nullptr) {
            orvikembed::set_error("document " + std::to_string(i) + " is null");
            return -1;
          }
          docs.emplace_back(documents[i]);
        }
        std::vector<float> out;
        const orvikembed::ThreadBound bound(ctx->threads);
        if (!ctx->model->rerank(query, docs, out)) return -1;
        for (int32_t i = 0; i < n; ++i) scores[i] = out[static_cast<size_t>(i)];
        return n;
      },
      -1);
}

int32_t orvikembed_set_threads(orvikembed_ctx* ctx, int32_t threads) {
  if (ctx == nullptr || threads < 0) {
    orvikembed::set_error("null handle or a negative thread count");
    return -1;
  }
  // Waits for a running call to finish, so a new count takes effect from the next encode or rerank
  // and does not change one midway.
  std::lock_guard<std::mutex> hold(ctx->lock);
  ctx->threads = threads;
  return 0;
}

// Freeing null does nothing. The result slots of all threads go with the handle, so no thread may
// still be inside a call or reading a returned pointer.
void orvikembed_free(orvikembed_ctx* ctx) { delete ctx; }

orvikembed_vit* orvikembed_vit_init(const char* model_path, int32_t threads) {
  return orvikembed::guarded(
      [&]() -> orvikembed_vit* {
        orvikembed::set_error("");
        if (threads < 0) {
          orvikembed::set_error("thread count must be zero (automatic) or positive");
          return nullptr;
        }
        orvikembed::ModelFile probe;
        if (!probe.open(model_path)) return nullptr;
        const std::string arch = probe.architecture();
        // Checked before loading, so a text model is refused with a message that names its
        // architecture.
        if (arch != "clip-vision") {
          orvikembed::set_error("architecture \"" + arch + "\" of " + model_path +
                                " is not an image model (clip-vision)");
          return nullptr;
        }
        auto model = orvikembed::load_clip_vision(model_path, threads);
        if (!model) return nullptr;
        auto* ctx = new orvikembed_vit();
        ctx->model = std::move(model);
        return ctx;
      },
      nullptr);
}

int32_t orvikembed_vit_dim(const orvikembed_vit* ctx) { return ctx ? ctx->model->dim() : 0; }

// Results follow the same lifetime rule as orvikembed_encode. There is no per-call thread bound
// here: the count given at init is the one that applies.
const float* orvikembed_vit_encode_file(orvikembed_vit* ctx, const char* image_path, int32_t* out_dim) {
  if (out_dim) *out_dim = 0;
  if (ctx == nullptr || image_path == nullptr) {
    orvikembed::set_error("null handle or image path");
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> const float* {
        std::vector<float>& out = ctx->result();
        if (!ctx->model->encode_file(image_path, out)) return nullptr;
        if (!orvikembed::all_finite(out)) {
          orvikembed::set_error("the embedding is not finite");
          return nullptr;
        }
        if (out_dim) *out_dim = static_cast<int32_t>(out.size());
        return out.data();
      },
      nullptr);
}

void orvikembed_vit_free(orvikembed_vit* ctx) { delete ctx; }

// Takes a detector or a recogniser alike and does not check which it got. The pipeline finds out
// the kind when it uses the handle.
orvikembed_face_model* orvikembed_face_init(const char* model_path, int32_t threads) {
  return orvikembed::guarded(
      [&]() -> orvikembed_face_model* {
        orvikembed::set_error("");
        if (threads < 0) {
          orvikembed::set_error("thread count must be zero (automatic) or positive");
          return nullptr;
        }
        orvikembed::ModelFile probe;
        if (!probe.open(model_path)) return nullptr;
        auto model = orvikembed::load_face_model(model_path, threads);
        if (!model) return nullptr;
        auto* ctx = new orvikembed_face_model();
        ctx->model = std::move(model);
        return ctx;
      },
      nullptr);
}

int32_t orvikembed_face_dim(const orvikembed_face_model* model) { return model ? model->model->dim() : 0; }

void orvikembed_face_free(orvikembed_face_model* model) { delete model; }

// There is no call to withdraw the acceptance, and repeating it changes nothing.
int32_t orvikembed_accept_biometric_use(void) {
  orvikembed::g_biometric_use_accepted.store(true);
  return 1;
}

// Detects faces, aligns a crop for each by its landmarks, embeds the crops and returns one record
// per face in the detector's order. Records and embeddings live in the detector's slot for this
// thread, so they last until this thread's next pipeline call on that detector or until it is
// freed; the recogniser's handle keeps no results.
const orvikembed_face* orvikembed_face_pipeline(orvikembed_face_model* detector, orvikembed_face_model* recognizer,
                                                const char* image_path, int32_t detector_size, int32_t* out_count,
                                                float confidence_threshold) {
  // Null is returned both for failure and for an image with no faces. The count separates them: -1
  // for failure, 0 for no faces.
  if (out_count) *out_count = -1;
  if (detector == nullptr || recognizer == nullptr || image_path == nullptr || out_count == nullptr) {
    orvikembed::set_error("null detector, recogniser, image path or count");
    return nullptr;
  }
  // Both kinds share one handle type, so swapped arguments compile. The casts catch them here,
  // before any lock is taken.
  auto* det = dynamic_cast<orvikembed::FaceDetector*>(detector->model.get());
  auto* rec = dynamic_cast<orvikembed::FaceRecognizer*>(recognizer->model.get());
  if (det == nullptr || rec == nullptr) {
    orvikembed::set_error("the pipeline needs a face detector and a face recognition model, in this order");
    return nullptr;
  }
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(confidence_threshold >= 0.0f && confidence_threshold <= 1.0f)) {
    orvikembed::set_error("face confidence threshold must be between 0 and 1");
    return nullptr;
  }
  if (detector_size < 0) {
    orvikembed::set_error("face detector size must be zero (model default) or positive");
    return nullptr;
  }
  if (!orvikembed::g_biometric_use_accepted.load()) {
    orvikembed::set_error("face embeddings are biometric data: call orvikembed_accept_biometric_use first");
    return nullptr;
  }
  // Takes both locks without risk of deadlock, even when another thread pairs the same two handles
  // in a different call.
  std::scoped_lock hold(detector->lock, recognizer->lock);
  return orvikembed::guarded(
      [&]() -> const orvikembed_face* {
        orvikembed::RgbImage image;
        if (!orvikembed::read_png(image_path, image)) return nullptr;
        std::vector<orvikembed::FaceBox> boxes;
        if (!det->detect(image, detector_size, confidence_threshold, boxes)) return nullptr;
        FaceSlots& slot = detector->result();
        // From here the thread's earlier records are gone. A failure further down leaves the list
        // empty, not partly filled.
        slot.records.clear();
        // Sized once for all faces, so embeddings[i] belongs to boxes[i] and the outer vector does
        // not grow while it is being filled.
        slot.embeddings.assign(boxes.size(), {});
        for (size_t i = 0; i < boxes.size(); ++i) {
          const orvikembed::FaceBox& b = boxes[i];
          const orvikembed::RgbImage crop =
              orvikembed::warp_face(image, orvikembed::alignment_transform(b.landmarks));
          if (!rec->embed(crop, slot.embeddings[i])) return nullptr;
          if (!orvikembed::all_finite(slot.embeddings[i])) {
            orvikembed::set_error("the face embedding is not finite");
            return nullptr;
          }
        }
        // A second pass, begun once every face has a finite embedding. The vectors no longer
        // change, so the data pointers stored in the records stay good.
        for (size_t i = 0; i < boxes.size(); ++i) {
          const orvikembed::FaceBox& b = boxes[i];
          // Value initialisation zeroes reserved, which nothing below sets.
          orvikembed_face r{};
          r.x = b.x1;
          r.y = b.y1;
          // The box arrives as two corners and leaves as origin and size: x1 = 10 and x2 = 50 give
          // x = 10 and width = 40.
          r.width = b.x2 - b.x1;
          r.height = b.y2 - b.y1;
          r.score = b.score;
          for (int k = 0; k < 10; ++k) r.landmarks[k] = b.landmarks[static_cast<size_t>(k)];
          r.embedding = slot.embeddings[i].data();
          r.embedding_dim = static_cast<int32_t>(slot.embeddings[i].size());
          slot.records.push_back(r);
        }
        *out_count = static_cast<int32_t>(slot.records.size());
        return slot.records.empty() ? nullptr : slot.records.data();
      },
      nullptr);
}

}  // extern "C"
