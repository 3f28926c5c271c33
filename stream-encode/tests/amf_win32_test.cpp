// The Windows glue of the AMF back end over a runtime made of C objects with the runtime's interface
// tables: property values cross as the runtime's variants, outputs come back as its buffers, and every
// object the glue was handed is released again.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fake_gpu.hpp"
#include "win32/amf_interfaces.hpp"

namespace quorblend::encode {
namespace {

using namespace backend::amfc;
using amf::AmfResult;

// Shared record that the fake tables write to and the test reads. Nothing clears it, so a second
// test in this file would start with the first one's properties, tags and time stamps.
struct World {
  // Raised by each Obj constructor and lowered by its destructor. One missing Release anywhere
  // leaves it above zero at the end of the test.
  int live = 0;
  std::vector<std::pair<std::string, int>> component_props;  // name, variant type
  std::map<std::string, AMFVariantStruct> last_value;
  // First in, first out: SubmitInput appends a tag and QueryOutput takes the oldest, so outputs
  // come back in submission order.
  std::deque<std::int64_t> submitted_tags;
  std::vector<std::int64_t> pts;
} g;

// Cuts each wide character down to one char, which is lossless only for ASCII names such as the
// ones compared here.
std::string narrow(const wchar_t* w) {
  std::string out;
  for (; *w; ++w) out += static_cast<char>(*w);
  return out;
}

// The glue only sees a pointer to base, and the table functions cast that pointer back to the
// whole object. This works because base sits at offset zero. The count starts at 1, and that
// reference belongs to whoever receives the new object.
template <class Base>
struct Obj {
  Base base;
  long refs = 1;
  std::map<std::string, AMFVariantStruct> props;
  Obj() { ++g.live; }
  ~Obj() { --g.live; }  // no virtual table: the interface table must stay first
};

// The parameter type is taken from O's base member so that the function fits the table slot. O
// can't be deduced from it, so each table names it explicitly.
template <class O>
long __stdcall acquire(typename std::remove_reference_t<decltype(std::declval<O>().base)>* self) {
  return ++reinterpret_cast<O*>(self)->refs;
}
// Deletes through the concrete type O, because without a virtual destructor deleting as Obj would
// skip members such as BufferObj's bytes. The count is copied to n first, as o may be gone by the
// return.
template <class O>
long __stdcall release(typename std::remove_reference_t<decltype(std::declval<O>().base)>* self) {
  auto* o = reinterpret_cast<O*>(self);
  const long n = --o->refs;
  if (n == 0) delete o;
  return n;
}

struct BufferObj : Obj<AMFBuffer> {
  std::vector<std::uint8_t> bytes;
};
struct SurfaceObj : Obj<AMFSurface> {};
struct IoCapsObj : Obj<AMFIOCaps> {};
struct CapsObj : Obj<AMFCaps> {};
struct ComponentObj : Obj<AMFComponent> {};
struct ContextObj : Obj<AMFContext> {};

AMFBuffer::Vtbl* buffer_vtbl();

BufferObj* new_buffer(std::vector<std::uint8_t> bytes) {
  auto* b = new BufferObj;
  b->base.vtbl = buffer_vtbl();
  b->bytes = std::move(bytes);
  return b;
}

// Casts to Obj<T> rather than the concrete struct, since props lives in that shared part; one
// template therefore serves several interfaces. The variant is stored as is, with no reference
// taken on an interface inside it.
template <class T>
AmfResult __stdcall set_prop(T* self, const wchar_t* name, AMFVariantStruct v) {
  auto* o = reinterpret_cast<Obj<T>*>(self);
  o->props[narrow(name)] = v;
  return 0;
}
template <class T>
AmfResult __stdcall get_prop(T* self, const wchar_t* name, AMFVariantStruct* v) {
  auto* o = reinterpret_cast<Obj<T>*>(self);
  auto it = o->props.find(narrow(name));
  if (it == o->props.end()) return 11;  // not found
  *v = it->second;
  return 0;
}

// The table is built once, on first use, and shared by all buffers. Slots that are not assigned
// stay null from the empty initialiser, so a new call in the glue needs its slot filled in here.
AMFBuffer::Vtbl* buffer_vtbl() {
  static AMFBuffer::Vtbl v = [] {
    AMFBuffer::Vtbl t{};
    t.Acquire = acquire<BufferObj>;
    t.Release = release<BufferObj>;
    // Success adds a reference, so the caller then owes one Release for this pointer as well as
    // for the one it started from. Another id returns 13 and leaves the output untouched.
    t.QueryInterface = [](AMFBuffer* self, const AMFGuid* id, void** out) -> AmfResult {
      if (std::memcmp(id, &kBufferId, sizeof *id) != 0) return 13;
      acquire<BufferObj>(self);
      *out = self;
      return 0;
    };
    t.SetProperty = set_prop<AMFBuffer>;
    t.GetProperty = get_prop<AMFBuffer>;
    t.GetMemoryType = [](AMFBuffer*) { return 1; };
    t.Convert = [](AMFBuffer*, int) -> AmfResult { return 0; };
    t.SetPts = [](AMFBuffer*, std::int64_t) {};
    t.SetDuration = [](AMFBuffer*, std::int64_t) {};
    t.GetSize = [](AMFBuffer* self) { return reinterpret_cast<BufferObj*>(self)->bytes.size(); };
    // The pointer leads straight into the vector, so it is valid only while the buffer object
    // lives.
    t.GetNative = [](AMFBuffer* self) -> void* { return reinterpret_cast<BufferObj*>(self)->bytes.data(); };
    return t;
  }();
  return &v;
}

AMFSurface::Vtbl* surface_vtbl() {
  static AMFSurface::Vtbl v = [] {
    AMFSurface::Vtbl t{};
    t.Acquire = acquire<SurfaceObj>;
    t.Release = release<SurfaceObj>;
    t.SetProperty = set_prop<AMFSurface>;
    t.GetProperty = get_prop<AMFSurface>;
    t.SetPts = [](AMFSurface*, std::int64_t pts) { g.pts.push_back(pts); };
    t.SetDuration = [](AMFSurface*, std::int64_t) {};
    return t;
  }();
  return &v;
}

AMFComponent::Vtbl* component_vtbl() {
  static AMFComponent::Vtbl v = [] {
    AMFComponent::Vtbl t{};
    t.Acquire = acquire<ComponentObj>;
    t.Release = release<ComponentObj>;
    // Logs every call globally, but keeps only interface values in the component's own props.
    // Those are the ones holding a reference that Terminate must give back.
    t.SetProperty = [](AMFComponent* self, const wchar_t* name, AMFVariantStruct value) -> AmfResult {
      g.component_props.emplace_back(narrow(name), value.type);
      g.last_value[narrow(name)] = value;
      if (value.type == kInterface && value.pInterface != nullptr) {
        value.pInterface->vtbl->Acquire(value.pInterface);  // the runtime keeps its own reference
        reinterpret_cast<ComponentObj*>(self)->props[narrow(name)] = value;
      }
      return 0;
    };
    // Each query creates a new buffer whose single reference passes to the caller, so reading the
    // header bytes without releasing them would show up in g.live.
    t.GetProperty = [](AMFComponent*, const wchar_t* name, AMFVariantStruct* out) -> AmfResult {
      if (narrow(name) == "ExtraData") {
        out->type = kInterface;
        out->pInterface = reinterpret_cast<AMFInterface*>(new_buffer({0, 0, 0, 1, 0x67, 0x64}));
        return 0;
      }
      return 11;
    };
    t.GetCaps = [](AMFComponent*, AMFCaps** out) -> AmfResult {
      static AMFCaps::Vtbl caps = [] {
        AMFCaps::Vtbl c{};
        c.Acquire = acquire<CapsObj>;
        c.Release = release<CapsObj>;
        c.SetProperty = set_prop<AMFCaps>;
        c.GetProperty = get_prop<AMFCaps>;
        c.GetInputCaps = [](AMFCaps*, AMFIOCaps** io) -> AmfResult {
          static AMFIOCaps::Vtbl iv = [] {
            AMFIOCaps::Vtbl i{};
            i.Acquire = acquire<IoCapsObj>;
            i.Release = release<IoCapsObj>;
            // The upper bound here is what the test expects to see as caps().max_width, 4096.
            i.GetWidthRange = [](AMFIOCaps*, std::int32_t* lo, std::int32_t* hi) -> AmfResult {
              *lo = 128;
              *hi = 4096;
              return 0;
            };
            i.GetHeightRange = [](AMFIOCaps*, std::int32_t* lo, std::int32_t* hi) -> AmfResult {
              *lo = 128;
              *hi = 2304;
              return 0;
            };
            return i;
          }();
          auto* o = new IoCapsObj;
          o->base.vtbl = &iv;
          *io = &o->base;
          return 0;
        };
        return c;
      }();
      auto* o = new CapsObj;
      o->base.vtbl = &caps;
      *out = &o->base;
      return 0;
    };
    t.Init = [](AMFComponent*, int, std::int32_t, std::int32_t) -> AmfResult { return 0; };
    // Gives back the references taken in SetProperty. Destroying the component does not do this,
    // so Terminate has to run before the last Release. Clearing the map keeps a second call from
    // releasing twice.
    t.Terminate = [](AMFComponent* self) -> AmfResult {
      auto* o = reinterpret_cast<ComponentObj*>(self);
      for (auto& [name, value] : o->props) {
        if (value.type == kInterface && value.pInterface) value.pInterface->vtbl->Release(value.pInterface);
      }
      o->props.clear();
      return 0;
    };
    // Keeps only the tag, not the surface, so no reference is taken. Input without a tag is
    // accepted but never produces an output.
    t.SubmitInput = [](AMFComponent*, AMFData* data) -> AmfResult {
      AMFVariantStruct tag{};
      if (data->vtbl->GetProperty(data, L"QuorblendTag", &tag) == 0) g.submitted_tags.push_back(tag.int64Value);
      return 0;
    };
    // With nothing pending it returns success and leaves the output pointer alone, so the caller
    // must set it to null beforehand to tell the two cases apart. Otherwise the oldest tag is
    // copied onto a new buffer, which lets the output be matched to its input.
    t.QueryOutput = [](AMFComponent*, AMFData** out) -> AmfResult {
      if (g.submitted_tags.empty()) return 0;
      BufferObj* b = new_buffer({0, 0, 0, 1, 0x41, 0x9a});
      AMFVariantStruct tag{};
      tag.type = kInt64;
      tag.int64Value = g.submitted_tags.front();
      g.submitted_tags.pop_front();
      b->props["QuorblendTag"] = tag;
      *out = reinterpret_cast<AMFData*>(b);
      return 0;
    };
    return t;
  }();
  return &v;
}

AMFContext::Vtbl* context_vtbl() {
  static AMFContext::Vtbl v = [] {
    AMFContext::Vtbl t{};
    t.Acquire = acquire<ContextObj>;
    t.Release = release<ContextObj>;
    t.SetProperty = set_prop<AMFContext>;
    t.GetProperty = get_prop<AMFContext>;
    t.Terminate = [](AMFContext*) -> AmfResult { return 0; };
    // Refuses level 111 with code 18 and accepts any other, so a caller that starts with 111 must
    // try another level to get through. The device pointer is ignored, which is why NullDevice can
    // return null.
    t.InitDX11 = [](AMFContext*, void*, int level) -> AmfResult { return level == 111 ? 18 : 0; };
    t.AllocBuffer = [](AMFContext*, int, std::size_t size, AMFBuffer** out) -> AmfResult {
      *out = &new_buffer(std::vector<std::uint8_t>(size))->base;
      return 0;
    };
    t.CreateSurfaceFromDX11Native = [](AMFContext*, void* texture, AMFSurface** out, void*) -> AmfResult {
      if (texture == nullptr) return 4;
      auto* s = new SurfaceObj;
      s->base.vtbl = surface_vtbl();
      *out = &s->base;
      return 0;
    };
    return t;
  }();
  return &v;
}

// A static object outside the Obj counting, so it doesn't affect g.live. Its table is filled by
// position: the lambdas must stay in the order of the Vtbl members.
AMFFactory g_factory{[] {
  static AMFFactory::Vtbl v{
      [](AMFFactory*, AMFContext** out) -> AmfResult {
        auto* c = new ContextObj;
        c->base.vtbl = context_vtbl();
        *out = &c->base;
        return 0;
      },
      [](AMFFactory*, AMFContext*, const wchar_t* id, AMFComponent** out) -> AmfResult {
        // Any other component id fails with 30, so opening succeeds only if Codec::Hevc was mapped
        // to this exact name.
        if (narrow(id) != "AMFVideoEncoderHW_HEVC") return 30;
        auto* c = new ComponentObj;
        c->base.vtbl = component_vtbl();
        *out = &c->base;
        return 0;
      }};
  return &v;
}()};

AmfResult __cdecl query_version(std::uint64_t* v) {
  *v = 0x0001000400210000ull;
  return 0;
}
AmfResult __cdecl init(std::uint64_t, AMFFactory** out) {
  *out = &g_factory;
  return 0;
}

class NullDevice final : public GpuDevice {
 public:
  std::uint32_t vendor_id() const override { return 0x1002; }
  void* native() const override { return nullptr; }  // no Direct3D device behind it
  std::expected<std::shared_ptr<Texture>, std::string> create_texture(const TextureDesc&,
                                                                      std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("sin texturas"));
  }
};

TEST(AmfWindowsGlue, variants_outputs_and_references) {
  NullDevice device;
  EncoderSettings s;
  s.width = 1920;
  s.height = 1080;
  s.bitrate = 10'000'000;
  s.codec = Codec::Hevc;
  // Having metadata present is what lets the test check a property that crosses as an interface,
  // HevcInHDRMetadata.
  s.hdr = HdrMetadata{1, 2, 3, 4, 5, 6, 7, 8, 1000, 50, 1000, 400};
  {
    // The enclosing block destroys the encoder and the frame before g.live is read; without it,
    // objects still in use would be counted as leaks.
    auto encoder = backend::open_amf_with(query_version, init, device, s);
    ASSERT_TRUE(encoder) << display_encode_error(encoder.error());
    EXPECT_EQ((*encoder)->describe(), "AMF: AMFVideoEncoderHW_HEVC (driver 1.4.33.0)");
    EXPECT_EQ((*encoder)->caps().max_width, 4096u);
    // Returns the type from the first time a name was set, or -1 if it never was, whereas
    // last_value holds the latest value.
    const auto type_of = [](const char* name) {
      for (const auto& [n, t] : g.component_props) {
        if (n == name) return t;
      }
      return -1;
    };
    EXPECT_EQ(type_of("HevcUsage"), kInt64);
    EXPECT_EQ(type_of("HevcEnforceHRD"), kBool);
    EXPECT_EQ(type_of("HevcFrameSize"), kSize);
    EXPECT_EQ(type_of("HevcFrameRate"), kRate);
    EXPECT_EQ(type_of("HevcInHDRMetadata"), kInterface);
    EXPECT_EQ(g.last_value["HevcFrameSize"].sizeValue.width, 1920);
    EXPECT_EQ(g.last_value["HevcFrameSize"].sizeValue.height, 1080);
    EXPECT_EQ(g.last_value["HevcFrameRate"].rateValue.num, 60u);
    EXPECT_EQ(g.last_value["HevcTargetBitrate"].int64Value, 10'000'000);
    EXPECT_TRUE(g.last_value["HevcEnforceHRD"].boolValue);

    ASSERT_TRUE((*encoder)->register_input(0, fakes::texture(1920, 1080)));
    EncodeRequest r;
    // A nonzero value, so that getting 77 back shows it was carried through the encode and not
    // just left at zero. The surface's own time stamp is separate: g.pts expects 0 for this first
    // frame.
    r.timestamp = 77;
    auto frame = (*encoder)->encode(0, r);
    ASSERT_TRUE(frame) << display_encode_error(frame.error()) << " " << (*encoder)->last_error_detail();
    EXPECT_EQ(frame->timestamp, 77u);
    EXPECT_EQ(frame->data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9a}));
    EXPECT_EQ(g.pts, (std::vector<std::int64_t>{0}));
  }
  // Context, component, capabilities, buffers, surfaces and outputs: all released.
  EXPECT_EQ(g.live, 0);
}

}  // namespace
}  // namespace quorblend::encode
