/*
 * Draws a captured image and the pointer onto a canvas texture with Direct3D 11, then turns the
 * canvas into a full-size luma plane and a half-size chroma plane that can be copied back to
 * memory. create compiles the shaders and makes the canvas, the targets and the blend states.
 * update_cursor_layers stores the pointer's textures and position without drawing, so a pointer
 * change shows in the next compose_frame, which runs the image, pointer, luma and chroma passes in
 * that order. read_back and read_back_into copy out what the last compose_frame wrote to a target.
 * Shaders, constant buffers and blend states have to agree on layout and on the canvas's encoding,
 * which follows the stream.
 */
#include <windows.h>
#include <d3d10.h>
#include <d3d11_4.h>
#include <d3dcompiler.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <map>
#include <vector>

#include "platform/com_ptr.hpp"
#include "stream_capture/d3d11_compose.hpp"

namespace quorblend::capture {
namespace {

using platform::ComPtr;

// Written without the ternary operator, arrays, loops and calls of functions of its own, which not every
// HLSL compiler takes.
constexpr char kHlsl[] = R"(// The quad's corners in normalised coordinates, and the size in texels of what the draw reads (the
// image of a converting canvas pass, a pointer layer).
cbuffer Rect : register(b0) { float4 rect; float4 layer_size; };
cbuffer Csc : register(b1) {
  float4 y_coef; float4 u_coef; float4 v_coef; float4 opts;
  float4 m2020_r; float4 m2020_g; float4 m2020_b;
};
Texture2D tex : register(t0);
SamplerState smp : register(s0);
struct V { float4 pos : SV_Position; float2 uv : TEXCOORD0; };

V vs_main(uint id : SV_VertexID) {
  V o;
  float2 c = float2(id & 1, id >> 1);
  o.uv = c;
  o.pos = float4(lerp(rect.x, rect.z, c.x), lerp(rect.y, rect.w, c.y), 0, 1);
  return o;
}
// The helpers are macros over plain variables: Wine's compiler calls no user functions, and its
// preprocessor loses the arguments of a macro used inside another macro. A step s(x, e) is
// 1 + floor(-saturate((x - e) * 1e30)): 1 where x <= e, else 0; -floor(-saturate(v * 1e30)) is 1 where
// v > 0, else 0.
// sRGB decoding and encoding of a value already clamped to [0, 1].
#define SRGB_EOTF(c) lerp(pow(((c) + 0.055) / 1.055, 2.4), (c) / 12.92, 1 + floor(-saturate(((c) - 0.04045) * 1e30)))
#define SRGB_OETF(l) lerp(1.055 * pow((l), 1.0 / 2.4) - 0.055, (l) * 12.92, 1 + floor(-saturate(((l) - 0.0031308) * 1e30)))
// Linear scRGB (BT.709, 1 = 80 nits) to BT.2020 over 10000 nits, raised to PQ's m1; then PQ of that power.
#define PQ2020_POWER(lin) \
  pow(max(float3(dot((lin), m2020_r.rgb), dot((lin), m2020_g.rgb), dot((lin), m2020_b.rgb)) * 80.0 / 10000.0, 0), \
      0.1593017578125)
#define PQ_OF_POWER(p) pow((0.8359375 + 18.8515625 * (p)) / (1 + 18.6875 * (p)), 78.84375)
// The 4 x 4 ordered-dither matrix 0 8 2 10 / 12 4 14 6 / 3 11 1 9 / 15 7 13 5, from the bits of x ^ y and y
// of the pixel's cell (its position's low two bits), scaled to the amplitude in codes; nothing for black.
#define DITHER(rgb, cell) \
  (-floor(-saturate(abs(opts.x) * 1e30)) * -floor(-saturate((abs((rgb).r) + abs((rgb).g) + abs((rgb).b)) * 1e30)) * \
   opts.x * \
   (float((((cell).x ^ (cell).y) & 1) * 8 + ((cell).y & 1) * 4 + ((((cell).x ^ (cell).y) >> 1) & 1) * 2 + \
          (((cell).y >> 1) & 1)) / 16.0 - 0.5) / opts.y)
#define QUANTIZE(v) (floor(saturate(v) * opts.y + 0.5) / opts.y)
// The pointer's nearest texel, as the CPU compositor picks it: a filtered AND/XOR mask smears at a scaled
// pointer's edges, and the 1/512 texel that ties round up absorbs the interpolation's rounding, so a
// pixel centre on a texel boundary takes the same texel on every GPU.
#define LAYER_TEXEL(uv) tex.Load(int3(int2(min(floor((uv) * layer_size.xy + 1.0 / 512), layer_size.xy - 1)), 0))

float4 ps_copy(V i) : SV_Target { return tex.Sample(smp, i.uv); }
// A canvas in another encoding than the image's is filtered in its own: each of the four texels is
// converted, then blended bilinearly with clamped edges, as the sampler would.
#define BILINEAR_TAPS(uv) \
  float2 at = (uv) * layer_size.xy - 0.5; \
  float2 below = floor(at); \
  float2 w = at - below; \
  int2 t0 = int2(clamp(below, 0, layer_size.xy - 1)); \
  int2 t1 = int2(clamp(below + 1, 0, layer_size.xy - 1))
#define BILINEAR_BLEND(c00, c10, c01, c11) ((c00 * (1 - w.x) + c10 * w.x) * (1 - w.y) + (c01 * (1 - w.x) + c11 * w.x) * w.y)
float4 ps_copy_srgb_to_linear(V i) : SV_Target {
  BILINEAR_TAPS(i.uv);
  float3 a = saturate(tex.Load(int3(t0.x, t0.y, 0)).rgb);
  float3 b = saturate(tex.Load(int3(t1.x, t0.y, 0)).rgb);
  float3 c = saturate(tex.Load(int3(t0.x, t1.y, 0)).rgb);
  float3 d = saturate(tex.Load(int3(t1.x, t1.y, 0)).rgb);
  float3 la = SRGB_EOTF(a) * opts.z;
  float3 lb = SRGB_EOTF(b) * opts.z;
  float3 lc = SRGB_EOTF(c) * opts.z;
  float3 ld = SRGB_EOTF(d) * opts.z;
  return float4(BILINEAR_BLEND(la, lb, lc, ld), 1);
}
float4 ps_copy_linear_to_srgb(V i) : SV_Target {
  BILINEAR_TAPS(i.uv);
  float3 a = saturate(tex.Load(int3(t0.x, t0.y, 0)).rgb / opts.z);
  float3 b = saturate(tex.Load(int3(t1.x, t0.y, 0)).rgb / opts.z);
  float3 c = saturate(tex.Load(int3(t0.x, t1.y, 0)).rgb / opts.z);
  float3 d = saturate(tex.Load(int3(t1.x, t1.y, 0)).rgb / opts.z);
  float3 sa = SRGB_OETF(a);
  float3 sb = SRGB_OETF(b);
  float3 sc = SRGB_OETF(c);
  float3 sd = SRGB_OETF(d);
  return float4(BILINEAR_BLEND(sa, sb, sc, sd), 1);
}
float4 ps_cursor(V i) : SV_Target { return LAYER_TEXEL(i.uv); }
// An invert layer's value s over the linear canvas value d of an HDR stream turns the screen over
// around SDR white w: s (w - d) + (1 - s) d, a screen brighter than white counting as white under a set
// value. The fixed-function blend reads d only through its factors, so three passes do it: MIN with w
// where s is set (a huge value elsewhere), then d - 2 s d (reversed subtraction, the source weighted by
// the destination), then + s w.
float4 ps_invert_limit(V i) : SV_Target {
  float3 s = LAYER_TEXEL(i.uv).rgb;
  float3 set = -floor(-saturate(s * 1e30));
  return float4(lerp(float3(65504, 65504, 65504), opts.zzz, set), 1);
}
float4 ps_invert_double(V i) : SV_Target { return float4(2 * LAYER_TEXEL(i.uv).rgb, 1); }
float4 ps_invert_white(V i) : SV_Target { return float4(LAYER_TEXEL(i.uv).rgb * opts.z, 1); }
float4 ps_cursor_linear(V i) : SV_Target {
  float4 t = LAYER_TEXEL(i.uv);
  float3 straight = saturate(t.rgb / max(t.a, 1e-20));
  return float4(SRGB_EOTF(straight) * opts.z * t.a, t.a);
}
// The luma passes read their own canvas texel: an interpolated sample at a texel centre takes a
// millionth of the neighbours, which PQ's steep dark end turns into codes.
float ps_y(V i) : SV_Target {
  float3 rgb = tex.Load(int3(int2(i.pos.xy), 0)).rgb;
  uint2 cell = uint2(i.pos.xy) & 3;
  float d = DITHER(rgb, cell);
  return QUANTIZE(dot(rgb, y_coef.rgb) + y_coef.w + d);
}
float2 ps_uv(V i) : SV_Target {
  float3 rgb = tex.Sample(smp, i.uv).rgb;
  uint2 cell = uint2(i.pos.xy) & 3;
  float d = DITHER(rgb, cell);
  return float2(QUANTIZE(dot(rgb, u_coef.rgb) + u_coef.w + d), QUANTIZE(dot(rgb, v_coef.rgb) + v_coef.w + d));
}
float ps_y_hdr(V i) : SV_Target {
  float3 lin = tex.Load(int3(int2(i.pos.xy), 0)).rgb;
  float3 p = PQ2020_POWER(lin);
  float3 rgb = PQ_OF_POWER(p);
  uint2 cell = uint2(i.pos.xy) & 3;
  float d = DITHER(rgb, cell);
  return QUANTIZE(dot(rgb, y_coef.rgb) + y_coef.w + d);
}
float2 ps_uv_hdr(V i) : SV_Target {
  int2 base = 2 * int2(i.pos.xy);
  float3 la = tex.Load(int3(base, 0)).rgb;
  float3 lb = tex.Load(int3(base + int2(1, 0), 0)).rgb;
  float3 lc = tex.Load(int3(base + int2(0, 1), 0)).rgb;
  float3 le = tex.Load(int3(base + int2(1, 1), 0)).rgb;
  float3 pa = PQ2020_POWER(la);
  float3 pb = PQ2020_POWER(lb);
  float3 pc = PQ2020_POWER(lc);
  float3 pe = PQ2020_POWER(le);
  float3 a = PQ_OF_POWER(pa);
  float3 b = PQ_OF_POWER(pb);
  float3 c = PQ_OF_POWER(pc);
  float3 e = PQ_OF_POWER(pe);
  float2 avg = 0.25 * (float2(dot(a, u_coef.rgb), dot(a, v_coef.rgb)) + float2(dot(b, u_coef.rgb), dot(b, v_coef.rgb)) +
                       float2(dot(c, u_coef.rgb), dot(c, v_coef.rgb)) + float2(dot(e, u_coef.rgb), dot(e, v_coef.rgb)));
  float3 sum = a + b + c + e;
  uint2 cell = uint2(i.pos.xy) & 3;
  float d = DITHER(sum, cell);
  return float2(QUANTIZE(avg.x + u_coef.w + d), QUANTIZE(avg.y + v_coef.w + d));
}
)";

CaptureError mapped(HRESULT hr) { return capture_error_from_hresult(static_cast<std::int32_t>(hr)); }

// Compiles one entry point out of the whole of kHlsl, so each call parses the full source again. A
// caller that passes message gets the compiler's text on failure, while the returned error is
// Unsupported whatever went wrong.
std::expected<ComPtr<ID3DBlob>, CaptureError> compile_shader(const char* entry, const char* target,
                                                             std::string* message = nullptr) {
  ComPtr<ID3DBlob> code, errors;
  // The size of the array counts the terminating null, which is not part of the program text.
  const HRESULT hr = D3DCompile(kHlsl, sizeof kHlsl - 1, nullptr, nullptr, nullptr, entry, target, 0, 0, code.put(),
                                errors.put());
  // A failure may come without an error blob, in which case message stays as the caller left it.
  if (FAILED(hr) && message && errors) {
    message->assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
  }
  // The compiler's message is not reported.
  if (FAILED(hr) || !code) {
    return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  }
  return code;
}

// The immediate context's section: the encoder works on the same context from the encode stage's
// thread, and the context's lock only keeps single calls apart, so each sequence of the passes runs
// between Enter and Leave (ID3D11Multithread, or ID3D10Multithread's where the runtime lacks it).
class ContextSection {
 public:
  // The newer interface is taken when both are given, and with neither the section does nothing.
  // The pointers are borrowed, so the owner's references have to outlive the section.
  ContextSection(ID3D11Multithread* mt11, ID3D10Multithread* mt10) : mt11_(mt11), mt10_(mt10) {
    if (mt11_) {
      mt11_->Enter();
    } else if (mt10_) {
      mt10_->Enter();
    }
  }
  // Leaves through the same interface that was entered. Doing it in the destructor covers each
  // early error return of the function that holds the section.
  ~ContextSection() {
    if (mt11_) {
      mt11_->Leave();
    } else if (mt10_) {
      mt10_->Leave();
    }
  }
  // A copy would call Leave a second time for a single Enter.
  ContextSection(const ContextSection&) = delete;
  ContextSection& operator=(const ContextSection&) = delete;

 private:
  ID3D11Multithread* mt11_;
  ID3D10Multithread* mt10_;
};

struct CursorLayerGpu {
  ComPtr<ID3D11ShaderResourceView> view;
  BlendMode mode;
};

}  // namespace

// The view covers static storage and leaves out the terminating null, so it stays valid for the
// whole run of the program.
std::string_view compositor_hlsl() { return {kHlsl, sizeof kHlsl - 1}; }

// Compiles each entry point that create can choose, for SDR and HDR alike, and needs no device for
// it. The first failure ends the loop and is returned as the entry's name followed by the
// compiler's text. A shader added to create belongs in this table too.
std::expected<void, std::string> compile_compositor_program() {
  const std::pair<const char*, const char*> entries[] = {
      {"vs_main", "vs_5_0"},  {"ps_copy", "ps_5_0"},          {"ps_copy_srgb_to_linear", "ps_5_0"},
      {"ps_copy_linear_to_srgb", "ps_5_0"}, {"ps_cursor", "ps_5_0"}, {"ps_cursor_linear", "ps_5_0"}, {"ps_y", "ps_5_0"},
      {"ps_uv", "ps_5_0"},    {"ps_y_hdr", "ps_5_0"},         {"ps_uv_hdr", "ps_5_0"},
      {"ps_invert_limit", "ps_5_0"}, {"ps_invert_double", "ps_5_0"}, {"ps_invert_white", "ps_5_0"}};
  for (const auto& [entry, target] : entries) {
    std::string message;
    if (!compile_shader(entry, target, &message)) return std::unexpected(std::string(entry) + ": " + message);
  }
  return {};
}

// Most of this is set up in create and then left alone. What changes from call to call is the
// pointer state with its layers, the cached source views, the staging copies and the draw counter.
struct D3d11Compositor::Impl {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11Multithread> multithread11;
  ComPtr<ID3D10Multithread> multithread10;
  // One view per source texture, keyed by the texture's address and made when compose_frame first
  // sees it. A view holds a reference to its texture, so an address in the map cannot come to mean
  // another texture, and the source textures live at least as long as their entries.
  std::map<void*, ComPtr<ID3D11ShaderResourceView>> ring_views;
  std::vector<CursorLayerGpu> layers;
  TextureFormat source_format;
  ComPtr<ID3D11Texture2D> canvas;
  ComPtr<ID3D11RenderTargetView> canvas_rtv;
  ComPtr<ID3D11ShaderResourceView> canvas_srv;
  // One per target: the texture (the luma texture with separate planes), the chroma texture with
  // separate planes, and the views the luma and chroma passes write.
  struct Target {
    ComPtr<ID3D11Texture2D> texture, chroma;
    ComPtr<ID3D11RenderTargetView> luma_rtv, chroma_rtv;
    // The read-back copies (of the planar texture, or of the two plane textures), made on first use.
    ComPtr<ID3D11Texture2D> staging, staging_chroma;
  };
  std::vector<Target> targets;
  ComPtr<ID3D11VertexShader> vs;
  ComPtr<ID3D11PixelShader> ps_copy, ps_cursor, ps_luma, ps_chroma;
  // HDR only: the AND mask as it is, and the three passes of an invert layer with their blend states.
  ComPtr<ID3D11PixelShader> ps_mask;
  std::array<ComPtr<ID3D11PixelShader>, 3> ps_invert;
  std::array<ComPtr<ID3D11BlendState>, 3> invert_blend;
  ComPtr<ID3D11SamplerState> sampler;
  ComPtr<ID3D11Buffer> rect_buffer, csc_buffer;
  // Indexed by the integer value of BlendMode, so the rows of the factor table in create have to
  // keep the enumeration's order.
  ComPtr<ID3D11BlendState> blend[3];
  std::uint32_t source_width = 0, source_height = 0, width = 0, height = 0;
  // Counts frames in which the pointer was drawn, not layers or draw calls: a pointer of two
  // layers adds one.
  std::uint64_t cursor_draws = 0;
  // In pixels of the source image; compose_frame scales and shifts them onto the canvas.
  std::int32_t pointer_x = 0, pointer_y = 0;
  std::uint32_t cursor_width = 0, cursor_height = 0;
  bool pointer_visible = false;
  Placement place;
  bool hdr = false;
  bool separate = false;

  // A call that reports success but yields no object is turned into Unsupported, here and in the
  // three helpers below, so callers can use the returned pointer without a null check.
  std::expected<ComPtr<ID3D11PixelShader>, CaptureError> pixel_shader(const char* entry) {
    auto code = compile_shader(entry, "ps_5_0");
    if (!code) return std::unexpected(code.error());
    ComPtr<ID3D11PixelShader> ps;
    const HRESULT hr = device->CreatePixelShader((*code)->GetBufferPointer(), (*code)->GetBufferSize(), nullptr, ps.put());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    if (!ps) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    return ps;
  }

  // Makes a texture with a single mip level and no multisampling. pitch is the length in bytes of
  // a row of initial and matters only when initial is given; an immutable texture has to be given
  // its contents here, as it cannot be written later.
  std::expected<ComPtr<ID3D11Texture2D>, CaptureError> texture(std::uint32_t w, std::uint32_t h, DXGI_FORMAT f, UINT bind,
                                                                const void* initial = nullptr, UINT pitch = 0,
                                                                D3D11_USAGE usage = D3D11_USAGE_DEFAULT) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = f;
    d.SampleDesc.Count = 1;
    d.Usage = usage;
    d.BindFlags = bind;
    D3D11_SUBRESOURCE_DATA data{initial, pitch, 0};
    ComPtr<ID3D11Texture2D> t;
    const HRESULT hr = device->CreateTexture2D(&d, initial ? &data : nullptr, t.put());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    if (!t) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    return t;
  }

  // DXGI_FORMAT_UNKNOWN stands for the texture's own format and passes no description. For a
  // planar texture the view's format picks the plane: a one-channel format such as R8 gives the
  // luma plane, a two-channel one such as R8G8 the chroma plane.
  std::expected<ComPtr<ID3D11RenderTargetView>, CaptureError> rtv(ID3D11Texture2D* t, DXGI_FORMAT plane) {
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    d.Format = plane;
    d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11RenderTargetView> v;
    const HRESULT hr = device->CreateRenderTargetView(t, plane == DXGI_FORMAT_UNKNOWN ? nullptr : &d, v.put());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    if (!v) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    return v;
  }

  std::expected<ComPtr<ID3D11ShaderResourceView>, CaptureError> srv(ID3D11Resource* r) {
    ComPtr<ID3D11ShaderResourceView> v;
    const HRESULT hr = device->CreateShaderResourceView(r, nullptr, v.put());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    if (!v) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    return v;
  }

  // Turns a rectangle in canvas pixels into clip coordinates, where x and y run from -1 to 1 and y
  // points up. On a 1920 x 1080 canvas, x0 = 480 gives 2 * 480 / 1920 - 1 = -0.5 and y0 = 270
  // gives 1 - 540 / 1080 = 0.5. The layer size is in texels, for the shaders that load texels
  // themselves; two zeros fill the buffer up to its 32 bytes.
  void set_rect(float x0, float y0, float x1, float y1, float layer_width = 0, float layer_height = 0) {
    const float r[8] = {2 * x0 / static_cast<float>(width) - 1, 1 - 2 * y0 / static_cast<float>(height),
                        2 * x1 / static_cast<float>(width) - 1, 1 - 2 * y1 / static_cast<float>(height),
                        layer_width, layer_height, 0, 0};
    // The update takes its place in order among the context's commands, so draws already issued
    // keep their rectangle although they share this buffer.
    context->UpdateSubresource(rect_buffer.get(), 0, nullptr, r, 0, 0);
  }
  // Covers the viewport whatever its size, which lets the luma pass and the half-size chroma pass
  // use one rectangle. The layer size can be zero because neither plane shader reads it.
  void set_full_rect() {
    const float r[8] = {-1, 1, 1, -1, 0, 0, 0, 0};
    context->UpdateSubresource(rect_buffer.get(), 0, nullptr, r, 0, 0);
  }
  void viewport(float w, float h) {
    D3D11_VIEWPORT vp{0, 0, w, h, 0, 1};
    context->RSSetViewports(1, &vp);
  }
};

D3d11Compositor::D3d11Compositor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
D3d11Compositor::~D3d11Compositor() = default;
std::uint32_t D3d11Compositor::width() const { return impl_->width; }
std::uint32_t D3d11Compositor::height() const { return impl_->height; }
const Placement& D3d11Compositor::placement() const { return impl_->place; }
std::uint64_t D3d11Compositor::cursor_draws() const { return impl_->cursor_draws; }
std::size_t D3d11Compositor::target_count() const { return impl_->targets.size(); }
// Returns a borrowed pointer without adding a reference, or null for an index out of range. With
// separate planes this is the luma texture alone.
void* D3d11Compositor::target(std::size_t index) const {
  return index < impl_->targets.size() ? impl_->targets[index].texture.get() : nullptr;
}
// Also null for a valid index when the target is one planar texture, as its chroma member is then
// left empty.
void* D3d11Compositor::chroma_target(std::size_t index) const {
  return index < impl_->targets.size() ? impl_->targets[index].chroma.get() : nullptr;
}

// Builds everything before the first frame, so compose_frame has only views of new sources left to
// create. An error at any step returns at once, and the partly filled Impl releases what it
// already holds.
std::expected<std::unique_ptr<D3d11Compositor>, CaptureError> D3d11Compositor::create(
    void* device_ptr, std::uint32_t source_width, std::uint32_t source_height, TextureFormat source_format,
    std::uint32_t stream_width, std::uint32_t stream_height, const CscParams& csc, float dither_amplitude,
    bool separate_planes, std::size_t target_count) {
  if (!device_ptr || target_count == 0) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  auto m = std::make_unique<Impl>();
  auto* dev = static_cast<ID3D11Device*>(device_ptr);
  // The caller keeps its own reference; this one is for the ComPtr to own and release.
  dev->AddRef();
  m->device = ComPtr<ID3D11Device>::adopt(dev);
  m->device->GetImmediateContext(m->context.put());
  if (!m->context) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  // Sections guard nothing without multithread protection.
  if (SUCCEEDED(m->context->QueryInterface(__uuidof(ID3D11Multithread), m->multithread11.put_void())) &&
      m->multithread11) {
    m->multithread11->SetMultithreadProtected(TRUE);
  } else if (SUCCEEDED(m->context->QueryInterface(__uuidof(ID3D10Multithread), m->multithread10.put_void())) &&
             m->multithread10) {
    m->multithread10->SetMultithreadProtected(TRUE);
  }
  m->source_format = source_format;
  m->source_width = source_width;
  m->source_height = source_height;
  // Both sides are made even because the chroma plane has half of each and the planar formats need
  // even sizes. The stream size asked for can therefore differ from what width() and height()
  // report.
  m->width = even_target_side(stream_width);
  m->height = even_target_side(stream_height);
  m->place = place_image(source_width, source_height, m->width, m->height);
  m->hdr = csc.hdr;
  m->separate = separate_planes;
  // A half-float source holds linear light; other formats are treated as sRGB-encoded.
  const bool linear_source = source_format.kind == TextureFormat::Kind::Rgba16Float;

  auto vs_code = compile_shader("vs_main", "vs_5_0");
  if (!vs_code) return std::unexpected(vs_code.error());
  // The canvas is linear for an HDR stream and sRGB-encoded for an SDR one, so a conversion is
  // needed only where the source differs. A half-float source for an SDR stream, for example,
  // takes ps_copy_linear_to_srgb, while the same source for an HDR stream is copied as it is.
  const char* copy = csc.hdr ? (linear_source ? "ps_copy" : "ps_copy_srgb_to_linear")
                             : (linear_source ? "ps_copy_linear_to_srgb" : "ps_copy");
  auto p1 = m->pixel_shader(copy);
  if (!p1) return std::unexpected(p1.error());
  auto p2 = m->pixel_shader(csc.hdr ? "ps_cursor_linear" : "ps_cursor");
  if (!p2) return std::unexpected(p2.error());
  // The HDR plane shaders apply BT.2020 and PQ themselves to the linear canvas; the SDR ones go
  // straight from the encoded colours to luma and chroma.
  auto p3 = m->pixel_shader(csc.hdr ? "ps_y_hdr" : "ps_y");
  if (!p3) return std::unexpected(p3.error());
  auto p4 = m->pixel_shader(csc.hdr ? "ps_uv_hdr" : "ps_uv");
  if (!p4) return std::unexpected(p4.error());
  m->ps_copy = std::move(*p1);
  m->ps_cursor = std::move(*p2);
  m->ps_luma = std::move(*p3);
  m->ps_chroma = std::move(*p4);

  // The canvas is drawn to by the image and pointer passes and read by the plane passes, so it
  // needs both bindings.
  const UINT rt_sr = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  // The float format keeps values above 1, which HDR highlights use, and negative ones, which the
  // invert passes produce on the way. Eight bits are enough for the SDR canvas, where colours stay
  // within [0, 1].
  auto canvas = m->texture(m->width, m->height, csc.hdr ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM, rt_sr);
  if (!canvas) return std::unexpected(canvas.error());
  m->canvas = std::move(*canvas);
  auto crtv = m->rtv(m->canvas.get(), DXGI_FORMAT_UNKNOWN);
  if (!crtv) return std::unexpected(crtv.error());
  m->canvas_rtv = std::move(*crtv);
  auto csrv = m->srv(m->canvas.get());
  if (!csrv) return std::unexpected(csrv.error());
  m->canvas_srv = std::move(*csrv);
  for (std::size_t i = 0; i < target_count; ++i) {
    Impl::Target target;
    if (separate_planes) {
      // A 1920 x 1080 stream gets a 1920 x 1080 one-channel luma texture and a 960 x 540
      // two-channel chroma texture, with 16-bit channels for HDR and 8-bit ones otherwise.
      auto y = m->texture(m->width, m->height, csc.hdr ? DXGI_FORMAT_R16_UNORM : DXGI_FORMAT_R8_UNORM, D3D11_BIND_RENDER_TARGET);
      auto uv = m->texture(m->width / 2, m->height / 2, csc.hdr ? DXGI_FORMAT_R16G16_UNORM : DXGI_FORMAT_R8G8_UNORM,
                           D3D11_BIND_RENDER_TARGET);
      if (!y) return std::unexpected(y.error());
      if (!uv) return std::unexpected(uv.error());
      target.texture = std::move(*y);
      target.chroma = std::move(*uv);
      auto l = m->rtv(target.texture.get(), DXGI_FORMAT_UNKNOWN);
      auto c = m->rtv(target.chroma.get(), DXGI_FORMAT_UNKNOWN);
      if (!l) return std::unexpected(l.error());
      if (!c) return std::unexpected(c.error());
      target.luma_rtv = std::move(*l);
      target.chroma_rtv = std::move(*c);
    } else {
      // A device that cannot render into the planar format says so with E_INVALIDARG, which the
      // capture's mapping reads as a missing output: the refusal is the format's.
      const DXGI_FORMAT planar = csc.hdr ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;
      const CaptureError refused{CaptureErrorKind::UnsupportedFormat, texture_format_from_dxgi(planar)};
      auto t = m->texture(m->width, m->height, planar, D3D11_BIND_RENDER_TARGET);
      if (!t) return std::unexpected(refused);
      target.texture = std::move(*t);
      auto l = m->rtv(target.texture.get(), csc.hdr ? DXGI_FORMAT_R16_UNORM : DXGI_FORMAT_R8_UNORM);
      auto c = m->rtv(target.texture.get(), csc.hdr ? DXGI_FORMAT_R16G16_UNORM : DXGI_FORMAT_R8G8_UNORM);
      if (!l || !c) return std::unexpected(refused);
      target.luma_rtv = std::move(*l);
      target.chroma_rtv = std::move(*c);
    }
    m->targets.push_back(std::move(target));
  }
  HRESULT hr = m->device->CreateVertexShader((*vs_code)->GetBufferPointer(), (*vs_code)->GetBufferSize(), nullptr, m->vs.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  D3D11_SAMPLER_DESC sd{};
  sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  // Clamping keeps the opposite edge of the image from bleeding in where a filtered sample reaches
  // past the border.
  sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sd.MaxLOD = FLT_MAX;
  hr = m->device->CreateSamplerState(&sd, m->sampler.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  // 32 bytes are the two float4 values of the Rect block. It is rewritten before draws, hence
  // default usage and not immutable.
  D3D11_BUFFER_DESC rb{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  hr = m->device->CreateBuffer(&rb, nullptr, m->rect_buffer.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  // Seven float4 values, 28 floats or 112 bytes, in the order of the shader's Csc block: three
  // coefficient rows, the options and three BT.2020 rows. Changing one side without the other
  // shifts every later value. The block is fixed for the compositor's life, so the buffer can be
  // immutable.
  const CscConstants k = build_csc_constants(csc, dither_amplitude);
  float block[28];
  std::memcpy(block, &k, sizeof block);
  D3D11_BUFFER_DESC cb{112, D3D11_USAGE_IMMUTABLE, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  D3D11_SUBRESOURCE_DATA cd{block, 0, 0};
  hr = m->device->CreateBuffer(&cb, &cd, m->csc_buffer.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  // With source s, source alpha a and canvas d, the rows give s + (1 - a) d for premultiplied
  // colour, s d for a mask, and s (1 - d) + (1 - s) d for inversion. In the last, s = 1 over d =
  // 0.25 gives 0.75, and s = 0 leaves d as it was. Inversion around 1 suits just the encoded SDR
  // canvas, which is why HDR has its own passes.
  const D3D11_BLEND factors[3][2] = {{D3D11_BLEND_ONE, D3D11_BLEND_INV_SRC_ALPHA},
                                     {D3D11_BLEND_ZERO, D3D11_BLEND_SRC_COLOR},
                                     {D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_INV_SRC_COLOR}};
  for (int i = 0; i < 3; ++i) {
    D3D11_BLEND_DESC bd{};
    for (auto& t : bd.RenderTarget) {
      t.BlendEnable = TRUE;
      t.SrcBlend = factors[i][0];
      t.DestBlend = factors[i][1];
      t.BlendOp = D3D11_BLEND_OP_ADD;
      t.SrcBlendAlpha = D3D11_BLEND_ONE;
      t.DestBlendAlpha = D3D11_BLEND_ZERO;
      t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
      // The bits for red, green and blue, 1 + 2 + 4: layers leave the canvas's alpha untouched.
      t.RenderTargetWriteMask = 7;
    }
    hr = m->device->CreateBlendState(&bd, m->blend[i].put());
    if (FAILED(hr)) return std::unexpected(mapped(hr));
  }
  if (csc.hdr) {
    auto mask = m->pixel_shader("ps_cursor");
    if (!mask) return std::unexpected(mask.error());
    m->ps_mask = std::move(*mask);
    // The three passes turn canvas d into w - d where the layer is set. With s = 1, w = 2.5 and d
    // = 1, MIN keeps 1, the reversed subtraction gives 1 - 2 * 1 = -1, and adding w gives 1.5.
    // With d = 4 they give 2.5, then -2.5, then 0. Where s = 0 each pass leaves d alone, because
    // 65504 is the largest half-float value and no finite canvas value exceeds it.
    const char* entries[3] = {"ps_invert_limit", "ps_invert_double", "ps_invert_white"};
    // (operation, source factor, destination factor) of each pass.
    const D3D11_BLEND_OP ops[3] = {D3D11_BLEND_OP_MIN, D3D11_BLEND_OP_REV_SUBTRACT, D3D11_BLEND_OP_ADD};
    const D3D11_BLEND sources[3] = {D3D11_BLEND_ONE, D3D11_BLEND_DEST_COLOR, D3D11_BLEND_ONE};
    for (int i = 0; i < 3; ++i) {
      auto ps = m->pixel_shader(entries[i]);
      if (!ps) return std::unexpected(ps.error());
      m->ps_invert[i] = std::move(*ps);
      D3D11_BLEND_DESC bd{};
      for (auto& t : bd.RenderTarget) {
        t.BlendEnable = TRUE;
        t.SrcBlend = sources[i];
        // Each pass keeps the whole canvas value as its second operand. The MIN operation ignores
        // both factors.
        t.DestBlend = D3D11_BLEND_ONE;
        t.BlendOp = ops[i];
        t.SrcBlendAlpha = D3D11_BLEND_ONE;
        t.DestBlendAlpha = D3D11_BLEND_ZERO;
        t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
        t.RenderTargetWriteMask = 7;
      }
      hr = m->device->CreateBlendState(&bd, m->invert_blend[i].put());
      if (FAILED(hr)) return std::unexpected(mapped(hr));
    }
  }
  return std::unique_ptr<D3d11Compositor>(new D3d11Compositor(std::move(m)));
}

// An empty update changes nothing, not even the position or visibility passed with it. An update
// without a shape moves, shows or hides the pointer and keeps its layers, and one with a shape
// also replaces the textures. Layers and pointer fields have no lock of their own, so this must
// not overlap compose_frame.
std::expected<void, CaptureError> D3d11Compositor::update_cursor_layers(const PointerUpdate& update, std::int32_t x,
                                                                       std::int32_t y, bool visible) {
  Impl& m = *impl_;
  if (std::holds_alternative<std::monostate>(update)) return {};
  m.pointer_x = x;
  m.pointer_y = y;
  m.pointer_visible = visible;
  const auto* shape = std::get_if<PointerShape>(&update);
  if (!shape) return {};
  m.layers.clear();
  m.cursor_width = shape->width;
  m.cursor_height = shape->height;
  for (auto& layer : cursor_layers_for(*shape)) {
    // Rows are packed at four bytes per pixel, so a pointer 32 pixels wide has a pitch of 128. The
    // contents are never updated in place: a new shape brings new textures.
    auto t = m.texture(shape->width, shape->height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                       layer.bgra.data(), shape->width * 4, D3D11_USAGE_IMMUTABLE);
    if (!t) return std::unexpected(t.error());
    auto v = m.srv(t->get());
    if (!v) return std::unexpected(v.error());
    // The local texture pointer goes out of scope here, and the view's reference keeps the texture
    // alive. The order of the layers is the order in which they are drawn.
    m.layers.push_back({std::move(*v), layer.mode});
  }
  return {};
}

// Draws one frame into the given target. source has to be a texture of the same device that can be
// bound to shaders, with the size passed to create, since the converting shaders turn coordinates
// into texels by that size.
std::expected<void, CaptureError> D3d11Compositor::compose_frame(void* source, std::size_t target) {
  Impl& m = *impl_;
  if (!source || target >= m.targets.size()) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  const Impl::Target& out = m.targets[target];
  auto it = m.ring_views.find(source);
  if (it == m.ring_views.end()) {
    // Made before the section is entered, as creating a view goes through the device and not the
    // shared context.
    auto v = m.srv(static_cast<ID3D11Texture2D*>(source));
    if (!v) return std::unexpected(v.error());
    it = m.ring_views.emplace(source, std::move(*v)).first;
  }
  // Held until the function returns. The passes below bind all the shaders, buffers and views they
  // use afresh, because the context's other user may have changed the bindings since the last
  // frame.
  ContextSection section(m.multithread11.get(), m.multithread10.get());
  auto* ctx = m.context.get();
  // No vertex buffer is bound: vs_main derives the corners from the vertex number, 0 to 3 giving
  // (0,0), (1,0), (0,1) and (1,1), which as a strip make the two triangles of a quad.
  ctx->IASetInputLayout(nullptr);
  ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  ctx->VSSetShader(m.vs.get(), nullptr, 0);
  ID3D11Buffer* rect = m.rect_buffer.get();
  ID3D11Buffer* csc = m.csc_buffer.get();
  ctx->VSSetConstantBuffers(0, 1, &rect);
  // The same block is bound to both stages: the vertex shader reads the corners, the pixel shaders
  // the layer size.
  ctx->PSSetConstantBuffers(0, 1, &rect);
  ctx->PSSetConstantBuffers(1, 1, &csc);
  ID3D11SamplerState* smp = m.sampler.get();
  ctx->PSSetSamplers(0, 1, &smp);
  const float W = static_cast<float>(m.width), H = static_cast<float>(m.height);
  // Canvas pass.
  ID3D11RenderTargetView* canvas = m.canvas_rtv.get();
  ctx->OMSetRenderTargets(1, &canvas, nullptr);
  m.viewport(W, H);
  const auto& p = m.place;
  // Where the image covers the canvas the copy overwrites each pixel, and a clear would be wasted.
  // An image 1440 wide at offset 240 on a canvas of 1920 leaves 240 columns on each side, which
  // would otherwise keep the last frame's pointer where it reached into them.
  if (p.scaled_width < W || p.scaled_height < H || p.x_offset > 0 || p.y_offset > 0) {
    const float black[4] = {0, 0, 0, 1};
    ctx->ClearRenderTargetView(canvas, black);
  }
  ctx->PSSetShader(m.ps_copy.get(), nullptr, 0);
  // The source's size is passed for the converting shaders, which filter by hand; ps_copy leaves
  // filtering to the sampler and ignores it.
  m.set_rect(p.x_offset, p.y_offset, p.x_offset + p.scaled_width, p.y_offset + p.scaled_height,
             static_cast<float>(m.source_width), static_cast<float>(m.source_height));
  ID3D11ShaderResourceView* view = it->second.get();
  ctx->PSSetShaderResources(0, 1, &view);
  // The default state writes without blending, so nothing of the former frame shows through, and a
  // blend state left by its pointer pass is replaced.
  ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  ctx->Draw(4, 0);
  // Cursor pass.
  if (m.pointer_visible && !m.layers.empty()) {
    // The position takes the same scale and offset as the image: with a scale of 0.5 and an offset
    // of 240, a pointer at x = 100 is drawn at 290. Negative positions are fine, as the part
    // outside the viewport is clipped.
    const float x0 = p.x_offset + static_cast<float>(m.pointer_x) * p.scale;
    const float y0 = p.y_offset + static_cast<float>(m.pointer_y) * p.scale;
    float cw = static_cast<float>(m.cursor_width) * p.scale, ch = static_cast<float>(m.cursor_height) * p.scale;
    // A pointer shrunk below one pixel could miss every pixel centre and vanish: 2 pixels at a
    // scale of 0.25 would be 0.5 wide, and is drawn 1 wide.
    if (cw < 1) cw = 1;
    if (ch < 1) ch = 1;
    // The rectangle is in scaled canvas pixels, but the layer size stays in the texels of the
    // unscaled shape, which the shader uses to pick the nearest one.
    m.set_rect(x0, y0, x0 + cw, y0 + ch, static_cast<float>(m.cursor_width), static_cast<float>(m.cursor_height));
    for (auto& layer : m.layers) {
      ID3D11ShaderResourceView* lv = layer.view.get();
      ctx->PSSetShaderResources(0, 1, &lv);
      // On the linear canvas only a colour goes through the cursor shader's light: the AND mask
      // multiplies by its 0 or 1 as it is, and an invert layer takes its three passes.
      if (m.hdr && layer.mode == BlendMode::Invert) {
        // The order is fixed, since each pass works on the canvas value the one before it left.
        for (int pass = 0; pass < 3; ++pass) {
          ctx->PSSetShader(m.ps_invert[pass].get(), nullptr, 0);
          ctx->OMSetBlendState(m.invert_blend[pass].get(), nullptr, 0xFFFFFFFF);
          ctx->Draw(4, 0);
        }
        continue;
      }
      ctx->PSSetShader(m.hdr && layer.mode == BlendMode::Multiply ? m.ps_mask.get() : m.ps_cursor.get(), nullptr, 0);
      ctx->OMSetBlendState(m.blend[static_cast<int>(layer.mode)].get(), nullptr, 0xFFFFFFFF);
      ctx->Draw(4, 0);
    }
    m.cursor_draws++;
  }
  // Luma pass.
  ID3D11ShaderResourceView* none = nullptr;
  // Lets go of the source or pointer view before the passes that read the canvas.
  ctx->PSSetShaderResources(0, 1, &none);
  ID3D11RenderTargetView* luma = out.luma_rtv.get();
  // Takes the canvas off the output before it is bound as a shader input below; Direct3D does not
  // allow a texture to be both and would bind null in place of the input.
  ctx->OMSetRenderTargets(1, &luma, nullptr);
  // The pointer pass may have left a blend state bound, which would mix the planes with their old
  // contents.
  ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
  ctx->PSSetShader(m.ps_luma.get(), nullptr, 0);
  m.set_full_rect();
  ID3D11ShaderResourceView* cv = m.canvas_srv.get();
  ctx->PSSetShaderResources(0, 1, &cv);
  // The viewport is still the canvas's full size, so each output pixel lines up with the canvas
  // texel that the luma shader loads by position.
  ctx->Draw(4, 0);
  // Chroma pass at half size.
  ID3D11RenderTargetView* chroma = out.chroma_rtv.get();
  ctx->OMSetRenderTargets(1, &chroma, nullptr);
  // Halving the viewport puts each chroma pixel over a 2 x 2 block of the canvas. The first
  // pixel's centre falls at canvas position (1, 1), the corner shared by four texels, so the
  // linear sampler of the SDR shader returns their plain mean. The HDR shader loads the same four
  // itself, because PQ has to be applied before averaging.
  m.viewport(W * 0.5f, H * 0.5f);
  ctx->PSSetShader(m.ps_chroma.get(), nullptr, 0);
  ctx->Draw(4, 0);
  // The canvas is the first output of the next frame and must not still be bound as an input then.
  ctx->PSSetShaderResources(0, 1, &none);
  // Frees the target's planes from the output, so that they can be read or copied next.
  ctx->OMSetRenderTargets(0, nullptr, nullptr);
  return {};
}

// Allocates the exact size read_back_into asks for: luma plus half as much again for chroma. For
// 1920 x 1080 that is 3,110,400 bytes, or 6,220,800 with the two-byte samples of HDR.
std::expected<std::vector<std::uint8_t>, CaptureError> D3d11Compositor::read_back(std::size_t target) {
  const std::size_t sample = impl_->hdr ? 2 : 1;
  std::vector<std::uint8_t> out(std::size_t{impl_->width} * impl_->height * 3 / 2 * sample);
  if (auto r = read_back_into(target, out); !r) return std::unexpected(r.error());
  return out;
}

// Fills out with tightly packed luma rows followed by interleaved chroma rows, the same layout for
// planar and separate targets. The buffer must have exactly that size; a larger one is refused
// too.
std::expected<void, CaptureError> D3d11Compositor::read_back_into(std::size_t target, std::span<std::uint8_t> out) {
  Impl& m = *impl_;
  if (target >= m.targets.size()) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  const std::size_t sample = m.hdr ? 2 : 1;
  // Holds for chroma rows as well: they have half as many pixels but two samples in each.
  const std::size_t row_bytes = std::size_t{m.width} * sample;
  if (out.size() != row_bytes * m.height * 3 / 2) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  Impl::Target& in = m.targets[target];
  // Covers the copy, the mapping and the unmapping, all of which use the shared context.
  ContextSection section(m.multithread11.get(), m.multithread10.get());
  // Each staging copy is made on the first read and kept: a frame loop that reads every frame back must
  // not allocate GPU memory per frame.
  auto copy_plane = [&](ID3D11Texture2D* src, ComPtr<ID3D11Texture2D>& staging, std::uint32_t rows,
                        std::uint8_t* dst) -> std::expected<void, CaptureError> {
    if (!staging) {
      D3D11_TEXTURE2D_DESC d{};
      // Starting from the source's own description keeps size and format equal, as the copy needs.
      // Staging textures cannot have bind flags, so those are cleared.
      src->GetDesc(&d);
      d.Usage = D3D11_USAGE_STAGING;
      d.BindFlags = 0;
      d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      if (const HRESULT hr = m.device->CreateTexture2D(&d, nullptr, staging.put()); FAILED(hr)) {
        return std::unexpected(mapped(hr));
      }
      if (!staging) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    }
    // A region copy: Wine's CopyResource between planar textures of default usage copies nothing.
    m.context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, src, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE map{};
    // Without a flag to return early, Map waits until the GPU has finished the copy and the passes
    // before it, so this call can stall the calling thread.
    if (const HRESULT hr = m.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map); FAILED(hr)) {
      return std::unexpected(mapped(hr));
    }
    // A planar staging copy maps as one allocation: the chroma rows follow the luma rows at the same pitch.
    for (std::uint32_t r = 0; r < rows; ++r) {
      // The driver may pad its rows, so RowPitch can be larger than row_bytes; copying row by row
      // leaves the padding out of the result.
      std::memcpy(dst + r * row_bytes, static_cast<const std::uint8_t*>(map.pData) + std::size_t{r} * map.RowPitch, row_bytes);
    }
    // The texture has to be unmapped before the next read can copy into it.
    m.context->Unmap(staging.get(), 0);
    return {};
  };
  // A planar target is read in one go: at a height of 1080 this is 1620 rows, 1080 of luma and 540
  // of chroma.
  if (!m.separate) return copy_plane(in.texture.get(), in.staging, m.height * 3 / 2, out.data());
  if (auto r = copy_plane(in.texture.get(), in.staging, m.height, out.data()); !r) return r;
  // Chroma goes right behind the luma rows, where the planar copy would have put it.
  return copy_plane(in.chroma.get(), in.staging_chroma, m.height / 2, out.data() + row_bytes * m.height);
}

}  // namespace quorblend::capture
