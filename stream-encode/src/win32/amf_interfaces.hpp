/*
 * Lets C++ code call the AMF runtime through plain structs whose first member points to a table of
 * function pointers. The macros repeat the inherited entries at the head of each table, typed for
 * that object, so a call goes through the object's `vtbl` with the object itself as first
 * argument. Position alone ties an entry to the runtime's function: adding, dropping or reordering
 * one shifts every later call. A factory makes contexts and components, a context makes buffers
 * and surfaces, and a component takes surfaces in and gives data out.
 */
#pragma once
// The AMF runtime's C interfaces, declared as far as the back end calls them: each table lists every
// entry up to the last one used, in the runtime's order.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "amf/amf_api.hpp"
#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::backend {
namespace amfc {

using amf::AmfResult;
using Fn = void*;  // an entry the back end never calls

// Laid out like a Windows GUID, 4 + 2 + 2 + 8 = 16 bytes without padding, because QueryInterface
// reads it through a pointer.
struct AMFGuid {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
};
// The AMF buffer interface.
constexpr AMFGuid kBufferId = {0xb04b7248, 0xb6f0, 0x4321, {0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb}};

// The numbers are the runtime's own tags, so they must not be renumbered. A tag missing here can
// still arrive from GetProperty and needs a default branch where it is read.
enum VariantType : std::int32_t {
  kEmpty = 0, kBool = 1, kInt64 = 2, kSize = 5, kRate = 7, kString = 10, kWString = 11, kInterface = 12,
};

struct AMFInterface;

// `type` says which union member is valid. SetProperty takes this struct by value, so its size is
// part of the calling convention: 4 bytes of tag, 4 of padding and 16 of union make 24.
struct AMFVariantStruct {
  VariantType type;
  union {
    bool boolValue;
    std::int64_t int64Value;
    double doubleValue;
    char* stringValue;
    wchar_t* wstringValue;
    AMFInterface* pInterface;
    struct {
      std::int32_t width, height;
    } sizeValue;
    struct {
      std::uint32_t num, den;
    } rateValue;
    // Keeps the union at 16 bytes; without it the widest member would be 8 and the struct would
    // shrink from 24 bytes to 16.
    std::int32_t rectValue[4];  // the widest member
  };
};

// Slots 0 to 2 of every reference-counted object.
#define QB_AMF_INTERFACE_ENTRIES(Self)                                    \
  long(__stdcall* Acquire)(Self*);                                        \
  long(__stdcall* Release)(Self*);                                        \
  AmfResult(__stdcall* QueryInterface)(Self*, const AMFGuid*, void**);

// Slots 3 to 12, after the three above: SetProperty is 3, GetProperty 4, and the eight uncalled
// entries fill 5 to 12.
#define QB_AMF_STORAGE_ENTRIES(Self)                                                  \
  QB_AMF_INTERFACE_ENTRIES(Self)                                                      \
  AmfResult(__stdcall* SetProperty)(Self*, const wchar_t*, AMFVariantStruct);         \
  AmfResult(__stdcall* GetProperty)(Self*, const wchar_t*, AMFVariantStruct*);        \
  Fn HasProperty, GetPropertyCount, GetPropertyAt, Clear, AddTo, CopyTo, AddObserver, RemoveObserver;

// Slots 13 to 22, from GetMemoryType to GetDuration. Buffers and surfaces begin with the same
// entries, which is what allows a pointer to either to be passed as AMFData.
#define QB_AMF_DATA_ENTRIES(Self)                                 \
  QB_AMF_STORAGE_ENTRIES(Self)                                    \
  int(__stdcall* GetMemoryType)(Self*);                           \
  Fn Duplicate;                                                   \
  AmfResult(__stdcall* Convert)(Self*, int);                      \
  Fn Interop, GetDataType, IsReusable;                            \
  void(__stdcall* SetPts)(Self*, std::int64_t);                   \
  Fn GetPts;                                                      \
  void(__stdcall* SetDuration)(Self*, std::int64_t);              \
  Fn GetDuration;

struct AMFInterface {
  struct Vtbl {
    QB_AMF_INTERFACE_ENTRIES(AMFInterface)
  }* vtbl;
};

struct AMFData {
  struct Vtbl {
    QB_AMF_DATA_ENTRIES(AMFData)
  }* vtbl;
};

// The buffer's own entries start at slot 23 with SetSize, so GetSize is 24 and GetNative 25.
struct AMFBuffer {
  struct Vtbl {
    QB_AMF_DATA_ENTRIES(AMFBuffer)
    Fn SetSize;
    std::size_t(__stdcall* GetSize)(AMFBuffer*);
    void*(__stdcall* GetNative)(AMFBuffer*);
  }* vtbl;
};

// Ends with the shared data entries, though the runtime's table goes on. These structs are
// therefore only views of objects the runtime made and can't be created or copied here.
struct AMFSurface {
  struct Vtbl {
    QB_AMF_DATA_ENTRIES(AMFSurface)
  }* vtbl;
};

// Has no property entries: its own functions follow directly at slot 3.
struct AMFIOCaps {
  struct Vtbl {
    QB_AMF_INTERFACE_ENTRIES(AMFIOCaps)
    AmfResult(__stdcall* GetWidthRange)(AMFIOCaps*, std::int32_t*, std::int32_t*);
    AmfResult(__stdcall* GetHeightRange)(AMFIOCaps*, std::int32_t*, std::int32_t*);
  }* vtbl;
};

struct AMFCaps {
  struct Vtbl {
    QB_AMF_STORAGE_ENTRIES(AMFCaps)
    Fn GetAccelerationType;
    // Hands the caller a reference that must be released.
    AmfResult(__stdcall* GetInputCaps)(AMFCaps*, AMFIOCaps**);
  }* vtbl;
};

struct AMFComponent {
  struct Vtbl {
    QB_AMF_STORAGE_ENTRIES(AMFComponent)
    Fn GetPropertiesInfoCount, GetPropertyInfoAt, GetPropertyInfo, ValidateProperty;
    AmfResult(__stdcall* Init)(AMFComponent*, int, std::int32_t, std::int32_t);
    Fn ReInit;
    AmfResult(__stdcall* Terminate)(AMFComponent*);
    Fn Drain, Flush;
    AmfResult(__stdcall* SubmitInput)(AMFComponent*, AMFData*);
    // The out pointer can stay null when no output is ready, so the result code and the pointer
    // are both needed.
    AmfResult(__stdcall* QueryOutput)(AMFComponent*, AMFData**);
    Fn GetContext, SetOutputDataAllocatorCB;
    AmfResult(__stdcall* GetCaps)(AMFComponent*, AMFCaps**);
  }* vtbl;
};

struct AMFContext {
  struct Vtbl {
    QB_AMF_STORAGE_ENTRIES(AMFContext)
    AmfResult(__stdcall* Terminate)(AMFContext*);
    Fn InitDX9, GetDX9Device, LockDX9, UnlockDX9;
    AmfResult(__stdcall* InitDX11)(AMFContext*, void*, int);
    Fn GetDX11Device, LockDX11, UnlockDX11;
    Fn InitOpenCL, GetOpenCLContext, GetOpenCLCommandQueue, GetOpenCLDeviceID, GetOpenCLComputeFactory,
        InitOpenCLEx, LockOpenCL, UnlockOpenCL;
    Fn InitOpenGL, GetOpenGLContext, GetOpenGLDrawable, LockOpenGL, UnlockOpenGL;
    Fn InitXV, GetXVDevice, LockXV, UnlockXV;
    Fn InitGralloc, GetGrallocDevice, LockGralloc, UnlockGralloc;
    AmfResult(__stdcall* AllocBuffer)(AMFContext*, int, std::size_t, AMFBuffer**);
    Fn AllocSurface, AllocAudioBuffer, CreateBufferFromHostNative, CreateSurfaceFromHostNative,
        CreateSurfaceFromDX9Native;
    AmfResult(__stdcall* CreateSurfaceFromDX11Native)(AMFContext*, void*, AMFSurface**, void*);
  }* vtbl;
};

// The factory is not reference counted.
struct AMFFactory {
  // No Acquire or Release at the front: slot 0 is CreateContext, so a releasing smart pointer must
  // never hold a factory.
  struct Vtbl {
    AmfResult(__stdcall* CreateContext)(AMFFactory*, AMFContext**);
    AmfResult(__stdcall* CreateComponent)(AMFFactory*, AMFContext*, const wchar_t*, AMFComponent**);
  }* vtbl;
};

using QueryVersionFn = AmfResult(__cdecl*)(std::uint64_t*);
using InitFn = AmfResult(__cdecl*)(std::uint64_t, AMFFactory**);

#undef QB_AMF_DATA_ENTRIES
#undef QB_AMF_STORAGE_ENTRIES
#undef QB_AMF_INTERFACE_ENTRIES

}  // namespace amfc

// The AMF opening over the two exported entry points (the DLL's, or a test's).
EncodeResult<std::unique_ptr<VideoEncoder>> open_amf_with(amfc::QueryVersionFn query, amfc::InitFn init,
                                                          GpuDevice& device, const EncoderSettings& settings);

}  // namespace quorblend::encode::backend
