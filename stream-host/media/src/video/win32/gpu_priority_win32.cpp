// The GPU scheduling calls of the Windows PC: the capture device's adapter through DXGI, and the
// kernel-mode thunks of gdi32 (D3DKMT), resolved at run time because the SDK headers of this tool
// chain do not declare them. Their structures are declared here as the WDK defines them.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include "platform/com_ptr.hpp"
#include "platform/proc_address.hpp"
#include "stream_host/media/gpu_priority.hpp"

namespace quorblend::host {

namespace d3dkmt {

using Handle = UINT;  // D3DKMT_HANDLE
using Status = LONG;  // NTSTATUS

// These structures are passed to the thunks by address, so field order and sizes are part of the
// call's binary contract.
struct OpenAdapterFromLuid {  // D3DKMT_OPENADAPTERFROMLUID
  LUID AdapterLuid;
  Handle hAdapter;
};
struct QueryAdapterInfo {  // D3DKMT_QUERYADAPTERINFO
  Handle hAdapter;
  INT Type;  // KMTQUERYADAPTERINFOTYPE
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};
struct CloseAdapter {  // D3DKMT_CLOSEADAPTER
  Handle hAdapter;
};
constexpr INT kQueryWddm27Caps = 70;  // KMTQAITYPE_WDDM_2_7_CAPS, answered in a 4-byte D3DKMT_WDDM_2_7_CAPS
// Tested as a mask: caps of 3 has this bit and reads as On, while caps of 1 lacks it and reads as
// Off.
constexpr UINT kHwSchEnabled = 1u << 1;

using OpenFn = Status(APIENTRY*)(OpenAdapterFromLuid*);
using QueryFn = Status(APIENTRY*)(const QueryAdapterInfo*);
using CloseFn = Status(APIENTRY*)(const CloseAdapter*);
using SetClassFn = Status(APIENTRY*)(HANDLE, INT);

template <class F>
F resolve(const char* name) {
  // The module already loaded is preferred; one loaded here is never freed, which keeps the
  // resolved function pointers valid.
  HMODULE gdi = ::GetModuleHandleW(L"gdi32.dll");
  if (!gdi) gdi = ::LoadLibraryW(L"gdi32.dll");
  return platform::proc_address<F>(gdi, name);
}

}  // namespace d3dkmt

namespace {

constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;

// Failures in the constructor are not reported but leave members empty, and each method checks
// what it needs. Built with a null device, it can still set the process class, which depends on no
// adapter.
class WindowsGpuPriorityCalls final : public GpuPriorityCalls {
 public:
  explicit WindowsGpuPriorityCalls(void* d3d_device) {
    auto* device = static_cast<ID3D11Device*>(d3d_device);
    if (!device || FAILED(device->QueryInterface(__uuidof(IDXGIDevice), dxgi_.put_void()))) return;
    platform::ComPtr<IDXGIAdapter> adapter;
    if (FAILED(dxgi_->GetAdapter(adapter.put()))) return;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(adapter->GetDesc(&desc))) return;
    // Vendor and LUID are set together, after the last call that can fail, so a present vendor
    // also means that the LUID is usable.
    vendor_ = desc.VendorId;
    luid_ = desc.AdapterLuid;
  }

  std::optional<std::uint32_t> adapter_vendor() override { return vendor_; }

  HagsState hags() override {
    if (!vendor_) return HagsState::Unknown;
    const auto open = d3dkmt::resolve<d3dkmt::OpenFn>("D3DKMTOpenAdapterFromLuid");
    const auto query = d3dkmt::resolve<d3dkmt::QueryFn>("D3DKMTQueryAdapterInfo");
    const auto close = d3dkmt::resolve<d3dkmt::CloseFn>("D3DKMTCloseAdapter");
    // All three entry points are required before opening, so an adapter is never opened without a
    // way to close it.
    if (!open || !query || !close) return HagsState::Unknown;
    d3dkmt::OpenAdapterFromLuid opened{};
    opened.AdapterLuid = luid_;
    if (open(&opened) != 0) return HagsState::Unknown;
    UINT caps = 0;
    const d3dkmt::QueryAdapterInfo info{opened.hAdapter, d3dkmt::kQueryWddm27Caps, &caps, sizeof caps};
    const d3dkmt::Status status = query(&info);
    // Closed before the query's status is looked at, so the handle is released on the failure path
    // too.
    const d3dkmt::CloseAdapter closing{opened.hAdapter};
    (void)close(&closing);
    if (status != 0) return HagsState::Unknown;
    return (caps & d3dkmt::kHwSchEnabled) ? HagsState::On : HagsState::Off;
  }

  std::uint32_t set_process_class(int priority_class) override {
    const auto set_class = d3dkmt::resolve<d3dkmt::SetClassFn>("D3DKMTSetProcessSchedulingPriorityClass");
    if (!set_class) return kStatusNotImplemented;
    // The signed status is kept bit for bit as unsigned: -1073741822 becomes 0xC0000002, the same
    // value returned above when the entry point is absent.
    return static_cast<std::uint32_t>(set_class(::GetCurrentProcess(), priority_class));
  }

  bool set_gpu_thread_priority(int priority) override {
    // Needs only the DXGI device, so it can work even when the adapter description could not be
    // read.
    return dxgi_ && SUCCEEDED(dxgi_->SetGPUThreadPriority(priority));
  }

 private:
  platform::ComPtr<IDXGIDevice> dxgi_;
  std::optional<std::uint32_t> vendor_;
  LUID luid_{};
};

}  // namespace

// The caller owns the result, which holds its own reference to the DXGI device when one was
// obtained.
std::unique_ptr<GpuPriorityCalls> windows_gpu_priority_calls(void* d3d_device) {
  return std::make_unique<WindowsGpuPriorityCalls>(d3d_device);
}

}  // namespace quorblend::host
