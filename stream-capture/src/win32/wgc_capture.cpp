/*
 * Captures a monitor through Windows Graphics Capture and copies its frames into a ring of D3D11
 * textures. open_wgc_capture() turns the monitor into a capture item, wraps the D3D11 device for
 * WinRT, makes a frame pool and a session from them and starts the session. The caller then polls:
 * take_frame() holds one frame, copy_taken_frame() copies it to a slot and release_taken_frame()
 * gives it back. That the item has closed may be reported on another thread, so it arrives through
 * a shared atomic flag.
 */
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <inspectable.h>
#include <objidl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "stream_capture/wgc_win32.hpp"

namespace quorblend::capture {

// The WinRT ABI of Windows.Graphics.Capture and of the Direct3D interop, as the Windows SDK publishes
// it (mingw ships no headers for it). Only the methods called here need to be right, but every slot
// before them has to be declared in order.
namespace wgc_abi {

struct SizeInt32 {
  INT32 Width;
  INT32 Height;
};
struct TimeSpan {
  INT64 Duration;  // 100 ns ticks
};
struct EventToken {
  INT64 value;
};

constexpr INT32 kPixelFormatR16G16B16A16Float = 10;  // DirectXPixelFormat
constexpr INT32 kRoInitMultithreaded = 1;

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}
constexpr IID kIidItemInterop = {0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
// {79C3F95B-31F7-4EC2-A464-632EF5D30760}
constexpr IID kIidItem = {0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
// {589B103F-6BBC-5DF5-A991-02E28B3B66D5}
constexpr IID kIidFramePoolStatics2 = {0x589B103F, 0x6BBC, 0x5DF5, {0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5}};
// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}
constexpr IID kIidSession2 = {0x2C39AE40, 0x7D2E, 0x5044, {0x80, 0x4E, 0x8B, 0x67, 0x99, 0xD4, 0xCF, 0x9E}};
// {F2CDD966-22AE-5EA1-9596-3A289344C3BE}
constexpr IID kIidSession3 = {0xF2CDD966, 0x22AE, 0x5EA1, {0x95, 0x96, 0x3A, 0x28, 0x93, 0x44, 0xC3, 0xBE}};
// {67C0EA62-1F85-5061-925A-239BE0AC09CB}
constexpr IID kIidSession5 = {0x67C0EA62, 0x1F85, 0x5061, {0x92, 0x5A, 0x23, 0x9B, 0xE0, 0xAC, 0x09, 0xCB}};
// {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
constexpr IID kIidDirect3DDevice = {0xA37624AB, 0x8D5F, 0x4650, {0x9D, 0x3E, 0x9E, 0xAE, 0x3D, 0x9B, 0xC6, 0x70}};
// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}
constexpr IID kIidDxgiInterfaceAccess = {0xA9B3D012, 0x3DF2, 0x4EE3, {0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1}};
// {30D5A829-7FA4-4026-83BB-D75BAE4EA99E}
constexpr IID kIidClosable = {0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

// Derives from IUnknown, not IInspectable: its first method is slot 3, where an IInspectable
// interface starts its own at slot 6.
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// Only add_Closed is called; the two getters before it hold their slots.
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IItemClosedHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventToken token) = 0;
};

struct IDirect3DDevice : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

struct IDirect3DSurface : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Description(void* value) = 0;
};

// Leads from a WinRT surface back to the D3D11 texture behind it.
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID riid, void** object) = 0;
};

struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IDirect3DSurface** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// The numbered session interfaces below do not derive from this one: each is asked for by
// QueryInterface on the same session object and may be missing.
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};
struct IGraphicsCaptureSession3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};
struct IGraphicsCaptureSession5 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};

// Frames are polled with TryGetNextFrame, so the FrameArrived methods are declared for their slots
// only.
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, INT32 format, INT32 buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item, IGraphicsCaptureSession** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** queue) = 0;
};

struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, INT32 format, INT32 buffers,
                                                       SizeInt32 size, IDirect3D11CaptureFramePool** pool) = 0;
};

struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

}  // namespace wgc_abi

namespace {

using platform::ComPtr;
using namespace wgc_abi;

constexpr HRESULT kCoNotInitialized = static_cast<HRESULT>(0x800401F0);  // CO_E_NOTINITIALIZED

// The runtime's entry points, looked up once in the system folder: combase and d3d11 of Windows 8 and
// later have them, older systems and Wine may lack some.
struct Runtime {
  using RoInitializeFn = HRESULT(WINAPI*)(INT32);
  using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
  using WindowsCreateStringFn = HRESULT(WINAPI*)(const WCHAR*, UINT32, HSTRING*);
  using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING);
  using CoIncrementMTAUsageFn = HRESULT(WINAPI*)(void**);
  using CreateDeviceFromDxgiFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);

  RoInitializeFn ro_initialize = nullptr;
  RoGetActivationFactoryFn get_activation_factory = nullptr;
  WindowsCreateStringFn create_string = nullptr;
  WindowsDeleteStringFn delete_string = nullptr;
  CoIncrementMTAUsageFn increment_mta_usage = nullptr;
  CreateDeviceFromDxgiFn create_device_from_dxgi = nullptr;

  // Leaves out two functions that are tested where they are used: increment_mta_usage only serves
  // a retry, and open_wgc_capture() checks create_device_from_dxgi itself.
  bool complete() const { return ro_initialize && get_activation_factory && create_string && delete_string; }
};

template <class Fn>
Fn entry(HMODULE module, const char* name) {
  // A module that did not load gives null like a missing function, so complete() covers both.
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

const Runtime& runtime() {
  // The static is initialised once, even when several threads arrive together. The modules are
  // never freed here, which keeps the function pointers usable afterwards.
  static const Runtime r = [] {
    Runtime out;
    // Only the system folder: a DLL of the same name beside the program is never picked up.
    const HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE d3d11 = ::LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    out.ro_initialize = entry<Runtime::RoInitializeFn>(combase, "RoInitialize");
    out.get_activation_factory = entry<Runtime::RoGetActivationFactoryFn>(combase, "RoGetActivationFactory");
    out.create_string = entry<Runtime::WindowsCreateStringFn>(combase, "WindowsCreateString");
    out.delete_string = entry<Runtime::WindowsDeleteStringFn>(combase, "WindowsDeleteString");
    out.increment_mta_usage = entry<Runtime::CoIncrementMTAUsageFn>(combase, "CoIncrementMTAUsage");
    out.create_device_from_dxgi = entry<Runtime::CreateDeviceFromDxgiFn>(d3d11, "CreateDirect3D11DeviceFromDXGIDevice");
    return out;
  }();
  return r;
}

CaptureError system_error(HRESULT hr) { return CaptureError{CaptureErrorKind::System, {}, static_cast<std::int32_t>(hr)}; }

// The activation factory of a runtime class, retried once after joining the process to the
// multithreaded apartment when the thread has no COM yet.
HRESULT activation_factory(const Runtime& rt, const wchar_t* class_name, REFIID iid, void** factory) {
  HSTRING name = nullptr;
  HRESULT hr = rt.create_string(class_name, static_cast<UINT32>(::wcslen(class_name)), &name);
  if (FAILED(hr)) return hr;
  hr = rt.get_activation_factory(name, iid, factory);
  // Any other error goes back unchanged, and so does this one where CoIncrementMTAUsage is
  // missing.
  if (hr == kCoNotInitialized && rt.increment_mta_usage) {
    void* cookie = nullptr;  // the apartment is kept for the life of the process
    if (SUCCEEDED(rt.increment_mta_usage(&cookie))) hr = rt.get_activation_factory(name, iid, factory);
  }
  // The string is kept until here because the retry uses it again; success and failure both pass
  // this line.
  rt.delete_string(name);
  return hr;
}

// The frame pool statics, activated once and kept for the life of the process when agile (an agile
// object may be used from any thread, so it can outlive the thread that made it).
HRESULT frame_pool_statics(const Runtime& rt, ComPtr<IDirect3D11CaptureFramePoolStatics2>& out) {
  static std::mutex mutex;
  static IDirect3D11CaptureFramePoolStatics2* kept = nullptr;  // never released: lives as long as the process
  // Held through the activation too, so two first callers cannot both fill `kept`.
  std::lock_guard lock(mutex);
  if (kept) {
    // `kept` holds one reference for itself; the caller's ComPtr takes over this extra one and
    // releases it later.
    kept->AddRef();
    out = ComPtr<IDirect3D11CaptureFramePoolStatics2>::adopt(kept);
    return S_OK;
  }
  HRESULT hr = activation_factory(rt, L"Windows.Graphics.Capture.Direct3D11CaptureFramePool", kIidFramePoolStatics2,
                                  out.put_void());
  if (FAILED(hr)) return hr;
  if (!out) return E_POINTER;
  ComPtr<IUnknown> agile;
  // For an object that is not agile `kept` stays null, and the next call activates the statics
  // again.
  if (SUCCEEDED(out->QueryInterface(kIidAgileObject, agile.put_void())) && agile) {
    kept = out.get();
    kept->AddRef();
  }
  return S_OK;
}

// The delegate of the item's Closed event: raises the shared flag, from whatever thread the system
// calls it on. Agile and free-threaded, so the runtime calls it directly instead of marshalling.
class ItemClosedHandler final : public IItemClosedHandler {
 public:
  explicit ItemClosedHandler(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}

  // The first three interfaces are this object itself, IMarshal comes from the free-threaded
  // marshaler, and anything else is refused with a null result.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidAgileObject) || IsEqualIID(riid, kIidItemClosedHandler)) {
      *object = static_cast<IItemClosedHandler*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(riid, IID_IMarshal)) {
      // Queries may come from several threads at once; the lock lets only one of them make the
      // marshaler. After a failure the next query tries again.
      std::lock_guard lock(marshaler_mutex_);
      if (!marshaler_) {
        // The handler is the marshaler's outer object: references to the IMarshal it hands out
        // count on the handler, so holding marshaler_ makes no cycle.
        const HRESULT hr = ::CoCreateFreeThreadedMarshaler(static_cast<IItemClosedHandler*>(this), marshaler_.put());
        if (FAILED(hr)) return hr;
      }
      return marshaler_->QueryInterface(riid, object);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the members are gone after the delete.
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem*, IInspectable*) override {
    closed_->store(true);
    return S_OK;
  }

 private:
  // Private, so that outside code cannot delete the object or put it on the stack; it ends through
  // Release().
  ~ItemClosedHandler() = default;

  // Starts at 1 for the creator; make_item_closed_handler() adopts that reference.
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<std::atomic<bool>> closed_;
  std::mutex marshaler_mutex_;
  ComPtr<IUnknown> marshaler_;
};

// Close frees the object's resources at once, even if references to it remain. A null object or
// one without IClosable is passed over, and a failing Close is ignored because the caller is
// letting go of the object anyway.
template <class T>
void close_object(const ComPtr<T>& object) {
  if (!object) return;
  ComPtr<IClosable> closable;
  if (SUCCEEDED(object->QueryInterface(kIidClosable, closable.put_void())) && closable) (void)closable->Close();
}

// Gives a reference to the frame's own texture, not a copy, so it is to be used while the frame is
// still held.
std::expected<ComPtr<ID3D11Texture2D>, HRESULT> texture_from_surface(IDirect3DSurface* surface) {
  ComPtr<IDirect3DDxgiInterfaceAccess> access;
  HRESULT hr = surface->QueryInterface(kIidDxgiInterfaceAccess, access.put_void());
  if (FAILED(hr)) return std::unexpected(hr);
  if (!access) return std::unexpected(E_POINTER);
  ComPtr<ID3D11Texture2D> texture;
  hr = access->GetInterface(__uuidof(ID3D11Texture2D), texture.put_void());
  if (FAILED(hr)) return std::unexpected(hr);
  if (!texture) return std::unexpected(E_POINTER);
  return texture;
}

// Calls go take_frame(), copy_taken_frame(), release_taken_frame(), one frame at a time.
// open_wgc_capture() fills the members; if it stops halfway, the destructor meets null pointers,
// which close_object() accepts.
class WgcCapture final : public GraphicsFramePool {
 public:
  ComPtr<IDirect3D11CaptureFramePool> pool;
  ComPtr<IGraphicsCaptureSession> session;
  ComPtr<IGraphicsCaptureItem> item;
  ComPtr<IDirect3DDevice> device;
  // Shared with the Closed handler, which may outlive this capture.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  FrameSize size_;
  WgcRing ring;
  ComPtr<IDirect3D11CaptureFrame> taken;

  ~WgcCapture() override {
    // The frame goes first, then the session that feeds the pool, and the pool last.
    taken.reset();
    close_object(session);
    close_object(pool);
  }

  bool item_closed() const override { return closed->load(); }

  // There are three outcomes: a failed call gives its HRESULT, an empty pool gives a default
  // PoolTake, and a frame gives its content size and time and stays in `taken` for the copy.
  PoolTake take_frame() override {
    // A frame still held from the last poll would keep one of the pool's two buffers occupied.
    taken.reset();
    HRESULT hr = pool->TryGetNextFrame(taken.put());
    if (FAILED(hr)) return PoolTake{static_cast<std::int32_t>(hr), false, {}};
    if (!taken) return PoolTake{};
    SizeInt32 content{};
    hr = taken->get_ContentSize(&content);
    if (FAILED(hr)) {
      release_taken_frame();
      return PoolTake{static_cast<std::int32_t>(hr), false, {}};
    }
    // The content size can differ from the pool's size after a mode change, so it is passed on for
    // the caller to judge.
    PoolTake got{0, true, FrameSize{static_cast<std::uint32_t>(content.Width), static_cast<std::uint32_t>(content.Height)}};
    // Dated by when the frame was composed, not by the poll that found it (a failed read leaves 0,
    // and the poll's time).
    TimeSpan composed{};
    LARGE_INTEGER frequency{};
    // The composed time comes in 100 ns units and present_time is in performance counter ticks,
    // hence the frequency.
    if (SUCCEEDED(taken->get_SystemRelativeTime(&composed)) && QueryPerformanceFrequency(&frequency)) {
      got.present_time = counter_ticks_from_hundred_ns(composed.Duration, frequency.QuadPart);
    }
    return got;
  }

  // Needs a frame held by take_frame(), as `taken` is used unchecked. The frame stays held
  // afterwards, also on failure, until it is released.
  std::expected<void, std::int32_t> copy_taken_frame(std::uint32_t slot) override {
    ComPtr<IDirect3DSurface> surface;
    HRESULT hr = taken->get_Surface(surface.put());
    if (FAILED(hr)) return std::unexpected(static_cast<std::int32_t>(hr));
    if (!surface) return std::unexpected(static_cast<std::int32_t>(E_POINTER));
    auto texture = texture_from_surface(surface.get());
    if (!texture) return std::unexpected(static_cast<std::int32_t>(texture.error()));
    // The remainder keeps the index within 0 to 2: slot 4 goes to texture 1. CopyResource only
    // queues the copy and returns no error; both textures must have the same size and compatible
    // formats.
    ring.context->CopyResource((*ring.textures)[slot % 3].get(), texture->get());
    return {};
  }

  // Closing gives the buffer back to the pool at once; dropping the reference alone would leave
  // that to any other holder of the frame.
  void release_taken_frame() override {
    close_object(taken);
    taken.reset();
  }

  FrameSize size() const override { return size_; }
};

}  // namespace

ComPtr<IItemClosedHandler> make_item_closed_handler(std::shared_ptr<std::atomic<bool>> closed) {
  return ComPtr<IItemClosedHandler>::adopt(new ItemClosedHandler(std::move(closed)));
}

// Builds the parts in the order they depend on each other: item and wrapped device, then pool,
// then session. A failing step, the optional settings aside, returns its HRESULT as a System
// error, and `cap` going out of scope frees what exists by then.
std::expected<std::unique_ptr<GraphicsFramePool>, CaptureError> open_wgc_capture(ID3D11Device* d3d_device, HMONITOR monitor,
                                                                                std::uint32_t width, std::uint32_t height,
                                                                                WgcRing ring) {
  const Runtime& rt = runtime();
  if (!rt.complete()) return std::unexpected(system_error(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
  if (!d3d_device || !ring.context || !ring.textures) return std::unexpected(system_error(E_POINTER));
  (void)rt.ro_initialize(kRoInitMultithreaded);  // the thread may already be initialised

  ComPtr<IGraphicsCaptureItemInterop> interop;
  HRESULT hr = activation_factory(rt, L"Windows.Graphics.Capture.GraphicsCaptureItem", kIidItemInterop, interop.put_void());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!interop) return std::unexpected(system_error(E_POINTER));

  auto cap = std::make_unique<WgcCapture>();
  cap->size_ = {width, height};
  cap->ring = ring;
  hr = interop->CreateForMonitor(monitor, kIidItem, cap->item.put_void());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!cap->item) return std::unexpected(system_error(E_POINTER));

  // The wrapper stands for the caller's own device, so the pool's textures live on that device.
  // CopyResource needs this, as it cannot copy between devices.
  ComPtr<IDXGIDevice> dxgi;
  hr = d3d_device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!dxgi) return std::unexpected(system_error(E_POINTER));
  if (!rt.create_device_from_dxgi) return std::unexpected(system_error(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
  ComPtr<IInspectable> wrapped;
  hr = rt.create_device_from_dxgi(dxgi.get(), wrapped.put());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!wrapped) return std::unexpected(system_error(E_POINTER));
  hr = wrapped->QueryInterface(kIidDirect3DDevice, cap->device.put_void());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!cap->device) return std::unexpected(system_error(E_POINTER));

  ComPtr<IDirect3D11CaptureFramePoolStatics2> statics;
  hr = frame_pool_statics(rt, statics);
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  const SizeInt32 size{static_cast<INT32>(width), static_cast<INT32>(height)};
  // A free-threaded pool needs no dispatcher queue on this thread. With two buffers the system can
  // fill one while the caller holds the other. The pixels are 16-bit float per channel, so the
  // ring's textures need a format compatible with that.
  hr = statics->CreateFreeThreaded(cap->device.get(), kPixelFormatR16G16B16A16Float, 2, size, cap->pool.put());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!cap->pool) return std::unexpected(system_error(E_POINTER));

  hr = cap->pool->CreateCaptureSession(cap->item.get(), cap->session.put());
  if (FAILED(hr)) return std::unexpected(system_error(hr));
  if (!cap->session) return std::unexpected(system_error(E_POINTER));

  {
    // The registration is never removed: the handler only holds the shared flag.
    ComPtr<IItemClosedHandler> handler = make_item_closed_handler(cap->closed);
    EventToken token{};
    (void)cap->item->add_Closed(handler.get(), &token);
  }

  // Optional settings of later Windows versions; a missing interface leaves the default.
  if (ComPtr<IGraphicsCaptureSession2> s2; SUCCEEDED(cap->session->QueryInterface(kIidSession2, s2.put_void())) && s2) {
    (void)s2->put_IsCursorCaptureEnabled(TRUE);
  }
  // Asks for no coloured border around the captured monitor; a refusal is ignored and the capture
  // runs with the border.
  if (ComPtr<IGraphicsCaptureSession3> s3; SUCCEEDED(cap->session->QueryInterface(kIidSession3, s3.put_void())) && s3) {
    (void)s3->put_IsBorderRequired(FALSE);
  }
  if (ComPtr<IGraphicsCaptureSession5> s5; SUCCEEDED(cap->session->QueryInterface(kIidSession5, s5.put_void())) && s5) {
    (void)s5->put_MinUpdateInterval(TimeSpan{10'000});  // 1 ms: frames as often as the desktop changes
  }

  // Comes after the settings, so that those accepted hold from the first frame.
  hr = cap->session->StartCapture();
  if (FAILED(hr)) return std::unexpected(system_error(hr));  // the capture's destructor closes what was made
  return std::unique_ptr<GraphicsFramePool>(std::move(cap));
}

}  // namespace quorblend::capture
