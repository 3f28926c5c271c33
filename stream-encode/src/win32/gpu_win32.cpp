/*
 * Puts Direct3D 11 devices and textures behind the encoder's GpuDevice and Texture interfaces, and
 * opens the device used for probing. The wrappers hold their own COM references, so callers keep
 * and release theirs independently. A device wrapper obtains its context lock at construction and
 * shares it with callers; its own staging uploads enter the same lock. Opening the probe device
 * picks an adapter, creates the device and ends in the same wrapping function. Failures become
 * text, either the system's message with its code or the capture module's wording.
 */
#include <d3d11.h>
#include <dxgi.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "hresult_text.hpp"
#include "platform/text.hpp"
#include "backends.hpp"
#include "context_lock_win32.hpp"
#include "stream_capture/capture.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_encode/win32/d3d11.hpp"

namespace quorblend::encode::win32 {
namespace {

using Microsoft::WRL::ComPtr;

// Only these three formats can be wrapped. Others, including the sRGB and typeless variants of
// BGRA, give nothing, which makes wrap_d3d11_texture() return null.
std::optional<TextureFormat> format_of(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_NV12: return TextureFormat::Nv12;
    case DXGI_FORMAT_P010: return TextureFormat::P010;
    case DXGI_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8;
    default: return std::nullopt;
  }
}

DXGI_FORMAT dxgi_format(TextureFormat f) {
  switch (f) {
    case TextureFormat::Nv12: return DXGI_FORMAT_NV12;
    case TextureFormat::P010: return DXGI_FORMAT_P010;
    case TextureFormat::Bgra8: return DXGI_FORMAT_B8G8R8A8_UNORM;
  }
  // Reached only by a value outside the enumeration; the switch covers its three formats.
  return DXGI_FORMAT_NV12;
}

// Pairs a texture with the description it was made or wrapped with. The pixels live on the GPU, so
// cpu_pixels() is always empty and native() lends the pointer without adding a reference.
class D3D11Texture final : public Texture {
 public:
  D3D11Texture(ComPtr<ID3D11Texture2D> texture, TextureDesc desc) : texture_(std::move(texture)), desc_(desc) {}
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return {}; }
  void* native() const override { return texture_.Get(); }

 private:
  ComPtr<ID3D11Texture2D> texture_;
  TextureDesc desc_;
};

class D3D11Device final : public GpuDevice {
 public:
  explicit D3D11Device(ComPtr<ID3D11Device> device)
      : device_(std::move(device)), lock_(D3d11ContextLock::of(device_.Get())) {}

  // Walks from device to DXGI device to adapter. 0 means that one of these steps failed, so it
  // must not be taken for a vendor.
  std::uint32_t vendor_id() const override {
    ComPtr<IDXGIDevice> dxgi;
    if (FAILED(device_.As(&dxgi)) || !dxgi) return 0;
    ComPtr<IDXGIAdapter> adapter;
    if (FAILED(dxgi->GetAdapter(&adapter)) || !adapter) return 0;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc))) return 0;
    return desc.VendorId;
  }

  void* native() const override { return device_.Get(); }

  std::expected<std::shared_ptr<Texture>, std::string> create_texture(
      const TextureDesc& desc, std::span<const std::uint8_t> initial) override {
    // One mip level, one slice and no multisampling: a single plain picture, for which subresource
    // 0 is the whole texture.
    D3D11_TEXTURE2D_DESC d{};
    d.Width = desc.width;
    d.Height = desc.height;
    d.MipLevels = 1;
    d.ArraySize = 1;
    d.Format = dxgi_format(desc.format);
    d.SampleDesc.Count = 1;
    d.SampleDesc.Quality = 0;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET;
    D3D11_SUBRESOURCE_DATA data{};
    // Read only if `initial` isn't empty. The bytes must then cover all planes at the tight pitch,
    // because Direct3D derives the amount to read from the description, not from the span.
    data.pSysMem = initial.data();
    data.SysMemPitch = tight_row_pitch(desc);
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = device_->CreateTexture2D(&d, initial.empty() ? nullptr : &data, &texture);
    if (hr == E_INVALIDARG) {
      // A device that draws into no planar format may still hold the texture, which the encoders only
      // read. Filled through a staging copy: Wine's device hangs in the next read of a large planar
      // texture made with initial data.
      d.BindFlags = 0;
      hr = device_->CreateTexture2D(&d, nullptr, &texture);
      if (SUCCEEDED(hr) && texture && !initial.empty()) hr = upload(texture.Get(), d, initial, tight_row_pitch(desc));
    }
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    // Success without a texture gives a null pointer inside a successful result, so a caller has
    // to check both.
    if (!texture) return std::shared_ptr<Texture>{};
    return std::make_shared<D3D11Texture>(std::move(texture), desc);
  }

  std::shared_ptr<ContextLock> context_lock() override { return lock_; }

 private:
  // `picture` (rows of `pitch` bytes, all planes one after another) into `texture` through a staging
  // texture of the same description.
  HRESULT upload(ID3D11Texture2D* texture, D3D11_TEXTURE2D_DESC d, std::span<const std::uint8_t> picture, UINT pitch) {
    // A staging texture can't have bind flags and needs CPU write access to be mapped. Size and
    // format stay as they are, since the copy below requires them to match.
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    ComPtr<ID3D11Texture2D> staging;
    if (const HRESULT hr = device_->CreateTexture2D(&d, nullptr, &staging); FAILED(hr) || !staging) return FAILED(hr) ? hr : E_POINTER;
    ComPtr<ID3D11DeviceContext> context;
    device_->GetImmediateContext(&context);
    if (!context) return E_POINTER;
    // Map, Unmap and the copy all use the shared immediate context, so the section spans them
    // until the function returns.
    ContextSection section(lock_.get());
    D3D11_MAPPED_SUBRESOURCE map{};
    if (const HRESULT hr = context->Map(staging.Get(), 0, D3D11_MAP_WRITE, 0, &map); FAILED(hr)) return hr;
    // The planes' rows follow one another at the mapping's pitch.
    for (std::size_t row = 0; row * pitch < picture.size(); ++row) {
      // The source is tightly packed, while the driver may pad its rows. A 1920x1080 NV12 picture
      // with a pitch of 1920 has 1080 + 540 = 1620 rows; at a RowPitch of 2048 the first chroma
      // row, 1080, goes from byte 2,073,600 to byte 2,211,840. The minimum keeps a short last row
      // from being read past the end.
      std::memcpy(static_cast<std::uint8_t*>(map.pData) + row * map.RowPitch, picture.data() + row * pitch,
                  std::min<std::size_t>(pitch, picture.size() - row * pitch));
    }
    // Must come before the copy: a mapped texture can't be used by the GPU.
    context->Unmap(staging.Get(), 0);
    context->CopySubresourceRegion(texture, 0, 0, 0, 0, staging.Get(), 0, nullptr);
    return S_OK;
  }

  // Declared before `lock_` because members are initialized in this order and the lock is made
  // from `device_`; swapped, it would be made from an unset pointer.
  ComPtr<ID3D11Device> device_;
  std::shared_ptr<ContextLock> lock_;
};

}  // namespace

// The system's text for an error code, or an empty string if it has none or the conversion fails.
std::string hresult_message(std::int32_t hr) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which LocalFree returns below. Inserts are ignored because no
  // arguments are supplied for placeholders in the message.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = platform::from_wide(platform::WideStringView(buffer, n)).value_or("");
    // System messages usually end in a period and a line break. Stripping these and adding one
    // period gives the same ending either way: "Access is denied.\r\n" becomes "Access is denied."
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (!text.empty()) text += '.';
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

// The message followed by the code, or the code alone without a message. For E_INVALIDARG in
// English that is "The parameter is incorrect. (0x80070057)". The code needs 11 of the 16 bytes,
// terminator included.
std::string hresult_text(std::int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  const std::string message = hresult_message(hr);
  return message.empty() ? std::string(code) : message + " (" + code + ")";
}

// The ComPtr adds a reference, so the caller still owns its own. The pointer must really be an
// ID3D11Device, as nothing checks the cast.
std::shared_ptr<GpuDevice> wrap_d3d11_device(void* d3d11_device) {
  if (d3d11_device == nullptr) return nullptr;
  return std::make_shared<D3D11Device>(ComPtr<ID3D11Device>(static_cast<ID3D11Device*>(d3d11_device)));
}

// Adds a reference as well and reads size and format from the texture itself. Null input and an
// unsupported format both give null.
std::shared_ptr<Texture> wrap_d3d11_texture(void* d3d11_texture) {
  if (d3d11_texture == nullptr) return nullptr;
  ComPtr<ID3D11Texture2D> texture(static_cast<ID3D11Texture2D*>(d3d11_texture));
  D3D11_TEXTURE2D_DESC d{};
  texture->GetDesc(&d);
  const auto format = format_of(d.Format);
  if (!format) return nullptr;
  return std::make_shared<D3D11Texture>(std::move(texture), TextureDesc{d.Width, d.Height, *format});
}

}  // namespace quorblend::encode::win32

namespace quorblend::encode::backend {
namespace {

using Microsoft::WRL::ComPtr;

// A failed DXGI or Direct3D call named as the capture names it.
std::string capture_error_text(HRESULT hr) {
  return capture::capture_error_text(capture::capture_error_from_hresult(static_cast<std::int32_t>(hr)));
}

// The adapter of the first output on the desktop that is not on a software adapter; 0 without one
// (also when the outputs cannot be listed: the device opening then says what is wrong).
UINT probe_adapter_index() {
  const auto outputs = capture::list_capture_outputs();
  if (!outputs) return 0;
  // The first match in list order wins. If adapter 0 is a software one and adapter 1 has an
  // attached output, the result is 1.
  for (const capture::CaptureOutput& o : *outputs) {
    if (o.attached && !o.software_adapter) return o.adapter_index;
  }
  return 0;
}

}  // namespace

std::expected<std::shared_ptr<GpuDevice>, std::string> open_probe_device() {
  ComPtr<IDXGIFactory1> factory;
  if (const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory)); FAILED(hr)) return std::unexpected(capture_error_text(hr));
  if (!factory) return std::unexpected(capture_error_text(E_POINTER));
  ComPtr<IDXGIAdapter1> adapter1;
  // An index that no longer exists, as on a machine without adapters, is reported as a missing
  // output.
  if (FAILED(factory->EnumAdapters1(probe_adapter_index(), &adapter1)) || !adapter1) {
    return std::unexpected(std::string("capture.error.noSuchOutput"));
  }
  ComPtr<IDXGIAdapter> adapter;
  if (const HRESULT hr = adapter1.As(&adapter); FAILED(hr)) return std::unexpected(capture_error_text(hr));
  if (!adapter) return std::unexpected(capture_error_text(E_POINTER));
  // Tried from the highest level down. Both creation calls name an explicit adapter, for which
  // Direct3D demands the driver type UNKNOWN.
  static constexpr D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  ComPtr<ID3D11Device> device;
  // Some hardware encoder transforms want a device made for video; where that is refused, retry
  // without it.
  HRESULT hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, kLevels, 2,
                                 D3D11_SDK_VERSION, &device, nullptr, nullptr);
  // Any failure leads to the second attempt, not just a refused video flag, and the error reported
  // is then that of the second.
  if (FAILED(hr)) {
    device.Reset();
    hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels, 2,
                           D3D11_SDK_VERSION, &device, nullptr, nullptr);
  }
  if (FAILED(hr)) return std::unexpected(capture_error_text(hr));
  if (!device) return std::unexpected(std::string("capture.error.unsupported"));
  // The wrapper takes its own reference before the local `device` releases the first one on
  // return.
  return win32::wrap_d3d11_device(device.Get());
}

// The steady clock never runs backwards, so differences between two readings can't be negative.
std::chrono::steady_clock::time_point probe_clock_now() { return std::chrono::steady_clock::now(); }

}  // namespace quorblend::encode::backend
