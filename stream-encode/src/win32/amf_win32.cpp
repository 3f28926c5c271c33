// The AMF runtime (amfrt64.dll, installed in the system folder by AMD's graphics driver) behind the
// AMF back end's interfaces.

#include <d3d10.h>
#include <d3d11.h>
#include <windows.h>

#include <cstring>
#include <mutex>

#include "amf/amf_encoder.hpp"
#include "amf_interfaces.hpp"
#include "backends.hpp"
#include "hresult_text.hpp"

namespace quorblend::encode::backend {

namespace {

using namespace amf;

// Gives back the one reference that an AmfPtr owns. It never acquires, so an AmfPtr may only be
// built from a pointer whose reference was handed over, as the runtime's out parameters do.
template <class T>
struct AmfReleaser {
  void operator()(T* p) const {
    if (p != nullptr) p->vtbl->Release(p);
  }
};
template <class T>
using AmfPtr = std::unique_ptr<T, AmfReleaser<T>>;

// Widens byte by byte without decoding, which is right for ASCII only; property names and
// component ids have to stay within it.
std::wstring wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The result borrows `interface_value` without acquiring it, so the buffer's wrapper must outlive
// the call that uses the variant. `interface_value` matters only for the Buffer kind.
amfc::AMFVariantStruct to_c(const AmfVariant& v, amfc::AMFInterface* interface_value) {
  amfc::AMFVariantStruct out;
  // Clears the padding and the union bytes that the chosen member leaves unset, since the whole
  // struct is passed to the runtime. A Bool, for instance, writes just one of the 16 union bytes.
  std::memset(&out, 0, sizeof out);
  switch (v.kind) {
    case AmfVariant::Kind::Bool: out.type = amfc::kBool; out.boolValue = v.boolean; break;
    case AmfVariant::Kind::Int64: out.type = amfc::kInt64; out.int64Value = v.int64; break;
    case AmfVariant::Kind::Size:
      out.type = amfc::kSize;
      out.sizeValue = {v.width, v.height};
      break;
    case AmfVariant::Kind::Rate:
      out.type = amfc::kRate;
      out.rateValue = {v.num, v.den};
      break;
    case AmfVariant::Kind::Buffer: out.type = amfc::kInterface; out.pInterface = interface_value; break;
    // A kind with no counterpart here goes out as an empty variant, not as an error.
    default: out.type = amfc::kEmpty; break;
  }
  return out;
}

// Owns one reference to a runtime buffer and releases it on destruction. The constructor takes
// over the caller's reference and needs a non-null pointer.
class DriverBuffer final : public AmfBuffer {
 public:
  explicit DriverBuffer(amfc::AMFBuffer* b) : b_(b) {}
  int memory_type() override { return b_->vtbl->GetMemoryType(b_.get()); }
  AmfResult convert(int type) override { return b_->vtbl->Convert(b_.get(), type); }
  // The span points into the runtime's memory and is valid only while this buffer lives and isn't
  // converted. It is empty when there is no native pointer or the size is 0.
  std::span<std::uint8_t> bytes() override {
    void* native = b_->vtbl->GetNative(b_.get());
    const std::size_t size = b_->vtbl->GetSize(b_.get());
    if (native == nullptr || size == 0) return {};
    return {static_cast<std::uint8_t*>(native), size};
  }
  // Valid because the buffer's table starts with the three interface entries. The returned pointer
  // carries no reference of its own.
  amfc::AMFInterface* as_interface() const { return reinterpret_cast<amfc::AMFInterface*>(b_.get()); }

 private:
  AmfPtr<amfc::AMFBuffer> b_;
};

// A property value as read: strings are freed, interfaces other than buffers released.
std::optional<AmfVariant> from_c(amfc::AMFVariantStruct& v) {
  // Consumes what GetProperty handed over, so it must run once per value read. Each branch returns
  // a value: a type it can't represent becomes `other()`, and an empty optional from read_property
  // thus means that the read itself failed.
  switch (v.type) {
    case amfc::kBool: return AmfVariant::of_bool(v.boolValue);
    case amfc::kInt64: return AmfVariant::of_int(v.int64Value);
    case amfc::kString:
    case amfc::kWString:
      // Both string types share this branch because the union stores either pointer in the same
      // bytes, and the free needs only the address.
      if (v.stringValue != nullptr) CoTaskMemFree(v.stringValue);
      return AmfVariant::other();
    case amfc::kInterface: {
      amfc::AMFInterface* i = v.pInterface;
      if (i == nullptr) return AmfVariant::other();
      void* buffer = nullptr;
      // Asks for the buffer interface before letting go of the first reference. QueryInterface
      // adds its own on success, so the object survives the Release below and DriverBuffer takes
      // over the new one; after a failure the Release may destroy it.
      const AmfResult r = i->vtbl->QueryInterface(i, &amfc::kBufferId, &buffer);
      i->vtbl->Release(i);
      if (r != kAmfOk || buffer == nullptr) return AmfVariant::other();
      return AmfVariant::of_buffer(std::make_shared<DriverBuffer>(static_cast<amfc::AMFBuffer*>(buffer)));
    }
    default: return AmfVariant::other();
  }
}

template <class T>
std::optional<AmfVariant> read_property(T* object, std::string_view name) {
  // Starts as an empty variant, so the runtime never sees stray bytes as an old value it might
  // have to free.
  amfc::AMFVariantStruct v;
  std::memset(&v, 0, sizeof v);
  // The temporary wide string lives until the end of the full expression, which covers the call.
  if (object->vtbl->GetProperty(object, wide(name).c_str(), &v) != kAmfOk) return std::nullopt;
  return from_c(v);
}

template <class T>
AmfResult write_property(T* object, std::string_view name, const AmfVariant& value) {
  amfc::AMFInterface* i = nullptr;
  // The cast to DriverBuffer is unchecked, so the buffer must have come from this back end. A
  // Buffer value without a buffer is sent as an interface variant holding null.
  if (value.kind == AmfVariant::Kind::Buffer && value.buffer) {
    i = static_cast<DriverBuffer*>(value.buffer.get())->as_interface();
  }
  return object->vtbl->SetProperty(object, wide(name).c_str(), to_c(value, i));
}

// Owns one output object of the encoder. Its bytes are reached through as_buffer(), its metadata
// through get_property().
class DriverData final : public AmfData {
 public:
  explicit DriverData(amfc::AMFData* d) : d_(d) {}
  std::optional<AmfVariant> get_property(std::string_view name) override { return read_property(d_.get(), name); }
  std::shared_ptr<AmfBuffer> as_buffer() override {
    // The query adds a reference for the new wrapper, so the buffer stays usable after this
    // DriverData is gone. Data that isn't a buffer gives null.
    void* buffer = nullptr;
    if (d_->vtbl->QueryInterface(d_.get(), &amfc::kBufferId, &buffer) != kAmfOk || buffer == nullptr) return nullptr;
    return std::make_shared<DriverBuffer>(static_cast<amfc::AMFBuffer*>(buffer));
  }

 private:
  AmfPtr<amfc::AMFData> d_;
};

class DriverSurface final : public AmfSurface {
 public:
  explicit DriverSurface(amfc::AMFSurface* s) : s_(s) {}
  void set_pts(std::int64_t pts) override { s_->vtbl->SetPts(s_.get(), pts); }
  void set_duration(std::int64_t d) override { s_->vtbl->SetDuration(s_.get(), d); }
  AmfResult set_property(std::string_view name, const AmfVariant& value) override {
    return write_property(s_.get(), name, value);
  }
  // A borrowed view for SubmitInput; it works because a surface's table begins with all the data
  // entries.
  amfc::AMFData* as_data() const { return reinterpret_cast<amfc::AMFData*>(s_.get()); }

 private:
  AmfPtr<amfc::AMFSurface> s_;
};

class DriverCaps final : public AmfCaps {
 public:
  explicit DriverCaps(amfc::AMFCaps* c) : c_(c) {
    // The input limits are fetched once, here. If that fails, both range getters return nothing
    // while get_property() still works.
    amfc::AMFIOCaps* input = nullptr;
    if (c_->vtbl->GetInputCaps(c_.get(), &input) == kAmfOk) input_.reset(input);
  }
  std::optional<AmfVariant> get_property(std::string_view name) override { return read_property(c_.get(), name); }
  std::optional<std::pair<std::int32_t, std::int32_t>> input_width_range() override {
    if (!input_) return std::nullopt;
    // `lo` and `hi` are filled by the runtime as the inclusive limits in pixels and are passed on
    // unchecked.
    std::int32_t lo = 0, hi = 0;
    if (input_->vtbl->GetWidthRange(input_.get(), &lo, &hi) != kAmfOk) return std::nullopt;
    return std::pair{lo, hi};
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> input_height_range() override {
    if (!input_) return std::nullopt;
    std::int32_t lo = 0, hi = 0;
    if (input_->vtbl->GetHeightRange(input_.get(), &lo, &hi) != kAmfOk) return std::nullopt;
    return std::pair{lo, hi};
  }

 private:
  AmfPtr<amfc::AMFCaps> c_;
  AmfPtr<amfc::AMFIOCaps> input_;
};

// Owns the encoder component. Releasing the reference doesn't replace terminate(): the destructor
// makes no such call, so the user of this class decides when to stop the encoder.
class DriverComponent final : public AmfComponent {
 public:
  explicit DriverComponent(amfc::AMFComponent* c) : c_(c) {}
  AmfResult set_property(std::string_view name, const AmfVariant& value) override {
    return write_property(c_.get(), name, value);
  }
  std::expected<AmfVariant, AmfResult> get_property(std::string_view name) override {
    amfc::AMFVariantStruct v;
    std::memset(&v, 0, sizeof v);
    // Unlike the other getters this one keeps the runtime's error code, so a caller can tell one
    // failed read from another.
    if (AmfResult r = c_->vtbl->GetProperty(c_.get(), wide(name).c_str(), &v); r != kAmfOk) return std::unexpected(r);
    return from_c(v).value_or(AmfVariant{});
  }
  std::unique_ptr<AmfCaps> get_caps() override {
    amfc::AMFCaps* caps = nullptr;
    // A success code without an object counts as a failure too, since DriverCaps calls through the
    // pointer at once.
    if (c_->vtbl->GetCaps(c_.get(), &caps) != kAmfOk || caps == nullptr) return nullptr;
    return std::make_unique<DriverCaps>(caps);
  }
  AmfResult init(int format, std::int32_t w, std::int32_t h) override { return c_->vtbl->Init(c_.get(), format, w, h); }
  AmfResult terminate() override { return c_->vtbl->Terminate(c_.get()); }
  AmfResult submit_input(AmfSurface& surface) override {
    // The surface must be a DriverSurface; the downcast isn't checked. The call lends the pointer
    // and leaves ownership with `surface`.
    return c_->vtbl->SubmitInput(c_.get(), static_cast<DriverSurface&>(surface).as_data());
  }
  AmfResult query_output(std::unique_ptr<AmfData>& out) override {
    amfc::AMFData* data = nullptr;
    const AmfResult r = c_->vtbl->QueryOutput(c_.get(), &data);
    // `out` is written only when the runtime gave data and otherwise keeps its old content. The
    // object is wrapped whatever the code says, so its reference isn't lost, and the code goes
    // back unchanged.
    if (data != nullptr) out = std::make_unique<DriverData>(data);
    return r;
  }
  amfc::AMFComponent* raw() const { return c_.get(); }

 private:
  AmfPtr<amfc::AMFComponent> c_;
};

// Makes buffers and surfaces, and is lent to the factory through raw() when a component is
// created.
class DriverContext final : public AmfContext {
 public:
  explicit DriverContext(amfc::AMFContext* c) : c_(c) {}
  AmfResult init_dx11(void* device, int level) override { return c_->vtbl->InitDX11(c_.get(), device, level); }
  AmfResult terminate() override { return c_->vtbl->Terminate(c_.get()); }
  AmfResult alloc_buffer(int type, std::size_t size, std::shared_ptr<AmfBuffer>& out) override {
    amfc::AMFBuffer* b = nullptr;
    const AmfResult r = c_->vtbl->AllocBuffer(c_.get(), type, size, &b);
    // Wrapped even beside an error code, so that the reference is released; without a buffer `out`
    // stays as it was.
    if (b != nullptr) out = std::make_shared<DriverBuffer>(b);
    return r;
  }
  AmfResult create_surface_from_dx11(void* texture, std::unique_ptr<AmfSurface>& out) override {
    amfc::AMFSurface* s = nullptr;
    // The last argument would be an observer told of the surface's release; none is used.
    const AmfResult r = c_->vtbl->CreateSurfaceFromDX11Native(c_.get(), texture, &s, nullptr);
    if (s != nullptr) out = std::make_unique<DriverSurface>(s);
    return r;
  }
  amfc::AMFContext* raw() const { return c_.get(); }

 private:
  AmfPtr<amfc::AMFContext> c_;
};

// Joins the two exported functions with the factory they yield. init() has to deliver a factory
// before create_context() or create_component(), which use it without a null check.
class DriverRuntime final : public AmfRuntime {
 public:
  DriverRuntime(amfc::QueryVersionFn query, amfc::InitFn init) : query_(query), init_(init) {}
  AmfResult query_version(std::uint64_t& version) override { return query_(&version); }
  AmfResult init(std::uint64_t requested, bool& has_factory) override {
    amfc::AMFFactory* factory = nullptr;
    const AmfResult r = init_(requested, &factory);
    // Stored whatever the result code, replacing the factory of an earlier call. `has_factory`
    // reports the pointer apart from the code, so the caller can catch a success without a
    // factory.
    factory_ = factory;
    has_factory = factory != nullptr;
    return r;
  }
  AmfResult create_context(std::unique_ptr<AmfContext>& out) override {
    amfc::AMFContext* c = nullptr;
    const AmfResult r = factory_->vtbl->CreateContext(factory_, &c);
    if (c != nullptr) out = std::make_unique<DriverContext>(c);
    return r;
  }
  AmfResult create_component(AmfContext& context, std::string_view id, std::unique_ptr<AmfComponent>& out) override {
    amfc::AMFComponent* c = nullptr;
    // The context must be a DriverContext, as the downcast isn't checked.
    const AmfResult r = factory_->vtbl->CreateComponent(factory_, static_cast<DriverContext&>(context).raw(),
                                                        wide(id).c_str(), &c);
    if (c != nullptr) out = std::make_unique<DriverComponent>(c);
    return r;
  }
  // Turns on Direct3D's own locking for the immediate context, which the runtime may use from
  // other threads. It is best effort: a null device or an absent interface leaves things as they
  // were, with no report.
  void protect_device(void* device) override {
    auto* d3d = static_cast<ID3D11Device*>(device);
    if (d3d == nullptr) return;
    ID3D11DeviceContext* immediate = nullptr;
    d3d->GetImmediateContext(&immediate);
    if (immediate == nullptr) return;
    ID3D10Multithread* multithread = nullptr;
    if (SUCCEEDED(immediate->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&multithread))) &&
        multithread != nullptr) {
      multithread->SetMultithreadProtected(TRUE);
      multithread->Release();
    }
    // GetImmediateContext added a reference, which must be returned whether or not the query
    // succeeded.
    immediate->Release();
  }
  std::shared_ptr<void> hold_device(void* device) override {
    auto* d3d = static_cast<ID3D11Device*>(device);
    // One reference is taken here and returned by the deleter, so the device lives at least as
    // long as the last copy of the pointer. A null device still runs the deleter, hence its own
    // null check.
    if (d3d != nullptr) d3d->AddRef();
    return std::shared_ptr<void>(d3d, [](void* p) {
      if (p != nullptr) static_cast<ID3D11Device*>(p)->Release();
    });
  }

 private:
  amfc::QueryVersionFn query_;
  amfc::InitFn init_;
  amfc::AMFFactory* factory_ = nullptr;
};

// The runtime, loaded on first use from the system folder only and never unloaded. A failed load is
// tried again at the next opening (a driver may have been installed meanwhile).
std::expected<AmfRuntime*, std::string> load_runtime() {
  // Held through the whole load, so two threads opening at once can't create two runtimes.
  static std::mutex lock;
  static DriverRuntime* runtime = nullptr;
  std::lock_guard guard(lock);
  if (runtime != nullptr) return runtime;
  HMODULE module = LoadLibraryExW(L"amfrt64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    // GetLastError has to be read before any other system call can overwrite it. A missing DLL
    // gives 126, which becomes 0x8007007E in the message.
    const auto hr = static_cast<std::int32_t>(HRESULT_FROM_WIN32(GetLastError()));
    return std::unexpected("amfrt64.dll no está en System32 (sin driver de AMD): " + win32::hresult_text(hr));
  }
  auto query = reinterpret_cast<amfc::QueryVersionFn>(reinterpret_cast<void*>(GetProcAddress(module, "AMFQueryVersion")));
  if (query == nullptr) return std::unexpected(std::string("amfrt64.dll sin AMFQueryVersion"));
  auto init = reinterpret_cast<amfc::InitFn>(reinterpret_cast<void*>(GetProcAddress(module, "AMFInit")));
  if (init == nullptr) return std::unexpected(std::string("amfrt64.dll sin AMFInit"));
  // Set only after both entry points were found, so a half-resolved library is never kept for
  // later calls.
  runtime = new DriverRuntime(query, init);  // as long-lived as the library
  return runtime;
}

}  // namespace

// Passes the loader itself, not its result, so a failed load is reported through the opening's own
// error path.
EncodeResult<std::unique_ptr<VideoEncoder>> open_amf(GpuDevice& device, const EncoderSettings& settings) {
  return amf::open_amf_encoder(load_runtime, device, settings);
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_amf_with(amfc::QueryVersionFn query, amfc::InitFn init,
                                                          GpuDevice& device, const EncoderSettings& settings) {
  // A local object that is destroyed on return, so the loader's pointer to it is good only during
  // the opening.
  DriverRuntime runtime(query, init);
  // The encoder keeps only the objects the runtime made, never the runtime object itself.
  return amf::open_amf_encoder([&runtime]() -> std::expected<AmfRuntime*, std::string> { return &runtime; }, device,
                               settings);
}

}  // namespace quorblend::encode::backend
