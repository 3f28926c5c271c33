/*
 * Looks up the Media Foundation functions at run time, so the program does not need those
 * libraries in order to start. The first call to media_foundation() fills one table and later
 * calls reuse it, even when loading failed. Callers get a pointer to that table, or null if a
 * required function is absent, and must call startup themselves.
 */
#include "platform/media_foundation.hpp"


#include "platform/proc_address.hpp"

namespace quorblend::platform {
namespace {

MediaFoundation load() {
  MediaFoundation f{};
  // From the system folder only: a mfplat.dll beside the program or in the working folder is not ours.
  HMODULE plat = ::LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (plat == nullptr) return f;
  f.startup = proc_address<decltype(f.startup)>(plat, "MFStartup");
  f.shutdown = proc_address<decltype(f.shutdown)>(plat, "MFShutdown");
  f.create_attributes = proc_address<decltype(f.create_attributes)>(plat, "MFCreateAttributes");
  f.create_media_type = proc_address<decltype(f.create_media_type)>(plat, "MFCreateMediaType");
  f.create_sample = proc_address<decltype(f.create_sample)>(plat, "MFCreateSample");
  f.create_memory_buffer = proc_address<decltype(f.create_memory_buffer)>(plat, "MFCreateMemoryBuffer");
  f.create_dxgi_surface_buffer = proc_address<decltype(f.create_dxgi_surface_buffer)>(plat, "MFCreateDXGISurfaceBuffer");
  f.create_dxgi_device_manager = proc_address<decltype(f.create_dxgi_device_manager)>(plat, "MFCreateDXGIDeviceManager");
  f.mft_enum_ex = proc_address<decltype(f.mft_enum_ex)>(plat, "MFTEnumEx");
  f.mft_enum2 = proc_address<decltype(f.mft_enum2)>(plat, "MFTEnum2");
  if (HMODULE readwrite = ::LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    f.create_source_reader_from_url =
        proc_address<decltype(f.create_source_reader_from_url)>(readwrite, "MFCreateSourceReaderFromURL");
  }
  return f;
}

// mft_enum2 and create_source_reader_from_url are not required here, so a caller must check these
// two for null before using them.
bool complete(const MediaFoundation& f) {
  return f.startup && f.shutdown && f.create_attributes && f.create_media_type && f.create_sample &&
         f.create_memory_buffer && f.create_dxgi_surface_buffer && f.create_dxgi_device_manager && f.mft_enum_ex;
}

}  // namespace

const MediaFoundation* media_foundation() {
  // The static is initialised once even if several threads arrive together. The libraries are not
  // freed, so the pointers stay valid until the process ends.
  static const MediaFoundation loaded = load();
  return complete(loaded) ? &loaded : nullptr;
}

}  // namespace quorblend::platform
