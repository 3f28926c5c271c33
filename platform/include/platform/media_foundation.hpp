#pragma once
// Media Foundation's functions, found at run time (Windows builds only). The N and KN editions of
// Windows ship without Media Foundation until the Media Feature Pack is installed: an exe importing
// mfplat.dll would not start there at all. Loaded once from the system folder; the modules stay
// loaded for the life of the process.

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

namespace quorblend::platform {

struct MediaFoundation {
  // mfplat.dll
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags);
  HRESULT(WINAPI* shutdown)();
  HRESULT(WINAPI* create_attributes)(IMFAttributes** attributes, UINT32 initial_size);
  HRESULT(WINAPI* create_media_type)(IMFMediaType** type);
  HRESULT(WINAPI* create_sample)(IMFSample** sample);
  HRESULT(WINAPI* create_memory_buffer)(DWORD max_length, IMFMediaBuffer** buffer);
  HRESULT(WINAPI* create_dxgi_surface_buffer)(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                              IMFMediaBuffer** buffer);
  HRESULT(WINAPI* create_dxgi_device_manager)(UINT* reset_token, IMFDXGIDeviceManager** manager);
  HRESULT(WINAPI* mft_enum_ex)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                               const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count);
  // Windows 10 and later: the enumeration with an attribute store (null where mfplat lacks it).
  HRESULT(WINAPI* mft_enum2)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                             const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes, IMFActivate*** activates,
                             UINT32* count);
  // mfreadwrite.dll (null where that module is missing)
  HRESULT(WINAPI* create_source_reader_from_url)(LPCWSTR url, IMFAttributes* attributes, IMFSourceReader** reader);
};

// The functions, or null when mfplat.dll cannot be loaded or lacks one of them (a Windows without Media
// Foundation). The text a caller shows then: kMediaFoundationMissing.
const MediaFoundation* media_foundation();

inline constexpr const char* kMediaFoundationMissing =
    "Media Foundation no está en este Windows (no se carga mfplat.dll; las ediciones N y KN necesitan el Media "
    "Feature Pack)";

}  // namespace quorblend::platform
