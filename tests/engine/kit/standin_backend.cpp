/*
 * Fills in ggml's registry, device, buffer type and backend interfaces by hand, so that ggml sees
 * a GPU while host memory and a CPU backend do the work. One Impl holds the options and the three
 * ggml structs, and each struct's context points back to it, which is how the callbacks find the
 * options. Backends are separate heap objects, each owning a CPU backend, and buffers are CPU
 * buffers relabelled with this buffer type.
 */
#include "engine/kit/standin_backend.hpp"

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace orvikasr_testkit {

// The ggml structs hold pointers to each other and to this object, so it must stay at one address;
// StandinDevice keeps it on the heap and cannot be copied.
struct StandinDevice::Impl {
  StandinOptions opt;
  ggml_backend_reg reg{};
  ggml_backend_device dev{};
  ggml_backend_buffer_type buft{};
};

namespace {

StandinDevice::Impl* impl_of_dev(ggml_backend_dev_t dev) { return static_cast<StandinDevice::Impl*>(dev->context); }
StandinDevice::Impl* impl_of_buft(ggml_backend_buffer_type_t buft) {
  return static_cast<StandinDevice::Impl*>(buft->context);
}

ggml_guid_t standin_guid() {
  // Static because ggml keeps the pointer, not the bytes.
  static ggml_guid guid = {0x5e, 0x7a, 0x1d, 0x10, 0x0b, 0xe5, 0x47, 0x11,
                           0x9c, 0x2a, 0x6d, 0x33, 0x80, 0x41, 0x7e, 0x01};
  return &guid;
}

// Buffer type: host memory with optional padding.
const char* buft_name(ggml_backend_buffer_type_t buft) { return impl_of_buft(buft)->opt.name.c_str(); }
ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
  ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
  // The CPU buffer keeps its own functions and changes only its type. Without this, ggml would
  // take the memory for plain CPU memory and not for this device's.
  if (b != nullptr) b->buft = buft;
  return b;
}
size_t buft_alignment(ggml_backend_buffer_type_t) {
  return ggml_backend_buft_get_alignment(ggml_backend_cpu_buffer_type());
}
size_t buft_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor* t) {
  // With pad_bytes 64, a tensor of 4000 bytes asks for 4064, which shows up code that sizes
  // buffers by ggml_nbytes alone.
  return ggml_nbytes(t) + impl_of_buft(buft)->opt.pad_bytes;
}
bool buft_is_host(ggml_backend_buffer_type_t) { return true; }

// Backend: computes on a CPU backend of its own.
struct BackendContext {
  ggml_backend_t cpu = nullptr;
  // A copy of the device's name, owned by the backend.
  std::string name;
};
const char* backend_name(ggml_backend_t b) { return static_cast<BackendContext*>(b->context)->name.c_str(); }
void backend_free(ggml_backend_t b) {
  auto* c = static_cast<BackendContext*>(b->context);
  // The inner CPU backend goes first, since its pointer lives in the context deleted next.
  ggml_backend_free(c->cpu);
  delete c;
  delete b;
}
ggml_status backend_graph_compute(ggml_backend_t b, ggml_cgraph* g) {
  // The whole graph runs on the inner backend, which works because tensors in this device's
  // buffers are ordinary host memory.
  return ggml_backend_graph_compute(static_cast<BackendContext*>(b->context)->cpu, g);
}

// The null entries are optional in ggml: without the async functions it falls back to the
// synchronous tensor copies, and graph_compute finishes before it returns.
const ggml_backend_i kBackendInterface = {
    /* .get_name            = */ backend_name,
    /* .free                = */ backend_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ backend_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

ggml_backend_t make_backend_on(ggml_backend_dev_t dev) {
  auto* c = new BackendContext{ggml_backend_cpu_init(), impl_of_dev(dev)->opt.name};
  // The context was allocated before the check, so it has to be deleted here; the caller gets
  // null.
  if (c->cpu == nullptr) {
    delete c;
    return nullptr;
  }
  return new ggml_backend{standin_guid(), kBackendInterface, dev, c};
}

// Device.
const char* dev_name(ggml_backend_dev_t dev) { return impl_of_dev(dev)->opt.name.c_str(); }
const char* dev_description(ggml_backend_dev_t) { return "stand-in accelerator for tests"; }
void dev_memory(ggml_backend_dev_t, size_t* free, size_t* total) {
  *free = size_t(1) << 30;
  *total = size_t(1) << 30;
}
enum ggml_backend_dev_type dev_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }
void dev_props(ggml_backend_dev_t dev, ggml_backend_dev_props* p) {
  p->name = dev_name(dev);
  p->description = dev_description(dev);
  dev_memory(dev, &p->memory_free, &p->memory_total);
  p->type = GGML_BACKEND_DEVICE_TYPE_GPU;
  p->device_id = nullptr;
  p->caps.async = false;
  p->caps.host_buffer = false;
  // Announces the same option that dev_from_host_ptr obeys, so the advertised capability and the
  // behaviour agree.
  p->caps.buffer_from_host_ptr = impl_of_dev(dev)->opt.buffer_from_host_ptr;
  p->caps.events = false;
  p->caps.mmap_support = true;
}
ggml_backend_t dev_init(ggml_backend_dev_t dev, const char*) { return make_backend_on(dev); }
ggml_backend_buffer_type_t dev_buft(ggml_backend_dev_t dev) { return &impl_of_dev(dev)->buft; }
ggml_backend_buffer_t dev_from_host_ptr(ggml_backend_dev_t dev, void* ptr, size_t size, size_t) {
  // Refuses even a caller that did not look at the capability first.
  if (!impl_of_dev(dev)->opt.buffer_from_host_ptr) return nullptr;
  ggml_backend_buffer_t b = ggml_backend_cpu_buffer_from_ptr(ptr, size);
  // Relabelled as in buft_alloc; the memory itself still belongs to the caller.
  if (b != nullptr) b->buft = &impl_of_dev(dev)->buft;
  return b;
}
bool dev_supports_op(ggml_backend_dev_t dev, const ggml_tensor* op) {
  const size_t limit = impl_of_dev(dev)->opt.max_tensor_bytes;
  // The limit is inclusive: with 1000, a tensor of 1000 bytes passes and one of 1001 is refused.
  if (ggml_nbytes(op) > limit) return false;
  // Sources count too. A small result read from a large weight, such as a few rows of an embedding
  // table, is refused when the weight exceeds the limit.
  for (int i = 0; i < GGML_MAX_SRC; ++i) {
    if (op->src[i] != nullptr && ggml_nbytes(op->src[i]) > limit) return false;
  }
  // A tensor without an operation, such as a weight, needs only to fit the limit.
  if (op->op == GGML_OP_NONE) return true;
  // Everything else is left to ggml's registered CPU device, as a CPU backend will run it; with no
  // such device the answer is no.
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  return cpu != nullptr && ggml_backend_dev_supports_op(cpu, op);
}
bool dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
  // Any host buffer is accepted, so the scheduler can use tensors in CPU memory without copying
  // them.
  return buft == &impl_of_dev(dev)->buft || ggml_backend_buft_is_host(buft);
}

// Registry.
const char* reg_name(ggml_backend_reg_t reg) {
  return static_cast<StandinDevice::Impl*>(reg->context)->opt.name.c_str();
}
size_t reg_count(ggml_backend_reg_t) { return 1; }
// The index is ignored, since reg_count reports a single device.
ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t) {
  return &static_cast<StandinDevice::Impl*>(reg->context)->dev;
}

}  // namespace

StandinDevice::StandinDevice(StandinOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->reg.api_version = GGML_BACKEND_API_VERSION;
  impl_->reg.iface = ggml_backend_reg_i{reg_name, reg_count, reg_device, nullptr};
  impl_->reg.context = impl_.get();
  // Value-initialised, so that the optional callbacks not set below are null and not garbage.
  ggml_backend_device_i di{};
  di.get_name = dev_name;
  di.get_description = dev_description;
  di.get_memory = dev_memory;
  di.get_type = dev_type;
  di.get_props = dev_props;
  di.init_backend = dev_init;
  di.get_buffer_type = dev_buft;
  di.buffer_from_host_ptr = dev_from_host_ptr;
  di.supports_op = dev_supports_op;
  di.supports_buft = dev_supports_buft;
  impl_->dev.iface = di;
  impl_->dev.reg = &impl_->reg;
  impl_->dev.context = impl_.get();
  ggml_backend_buffer_type_i bi{};
  bi.get_name = buft_name;
  bi.alloc_buffer = buft_alloc;
  bi.get_alignment = buft_alignment;
  bi.get_alloc_size = buft_alloc_size;
  bi.is_host = buft_is_host;
  impl_->buft.iface = bi;
  impl_->buft.device = &impl_->dev;
  impl_->buft.context = impl_.get();
}

// Defined here, where Impl is complete; unique_ptr could not delete it from the header.
StandinDevice::~StandinDevice() = default;

ggml_backend_t StandinDevice::make_backend() { return make_backend_on(&impl_->dev); }
ggml_backend_dev_t StandinDevice::device() { return &impl_->dev; }
ggml_backend_buffer_type_t StandinDevice::buffer_type() { return &impl_->buft; }
const StandinOptions& StandinDevice::options() const { return impl_->opt; }

}  // namespace orvikasr_testkit
