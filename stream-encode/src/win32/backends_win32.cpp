#include <windows.h>

#include <mutex>

#include "backends.hpp"
#include "nvenc/nvenc_encoder.hpp"

namespace quorblend::encode::backend {
namespace {

// nvEncodeAPI64.dll, which the NVIDIA display driver installs. Loaded once and never unloaded.
class DriverNvencLibrary final : public nvenc::NvencLibrary {
 public:
  using MaxVersionFn = NVENCSTATUS(NVENCAPI*)(std::uint32_t*);
  using CreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

  // A failed load is tried again at the next opening (a driver may have been installed meanwhile).
  static DriverNvencLibrary* instance() {
    static std::mutex lock;
    static DriverNvencLibrary* library = nullptr;
    std::lock_guard guard(lock);
    if (library != nullptr) return library;
    // The driver installs it in System32; a file of that name beside the program is never loaded.
    HMODULE module = LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    auto max_version = reinterpret_cast<MaxVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "NvEncodeAPIGetMaxSupportedVersion")));
    auto create = reinterpret_cast<CreateInstanceFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "NvEncodeAPICreateInstance")));
    if (max_version == nullptr || create == nullptr) return nullptr;
    library = new DriverNvencLibrary(max_version, create);  // lives as long as the process, like the DLL
    return library;
  }

  NVENCSTATUS get_max_supported_version(std::uint32_t* version) override { return max_version_(version); }
  NVENCSTATUS create_instance(NV_ENCODE_API_FUNCTION_LIST* functions) override { return create_(functions); }

 private:
  DriverNvencLibrary(MaxVersionFn max_version, CreateInstanceFn create) : max_version_(max_version), create_(create) {}
  MaxVersionFn max_version_;
  CreateInstanceFn create_;
};

}  // namespace

EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc(GpuDevice& device, const EncoderSettings& settings) {
  DriverNvencLibrary* library = DriverNvencLibrary::instance();
  if (library == nullptr) return std::unexpected(EncodeError::unavailable());
  return nvenc::open_nvenc_encoder(*library, device, settings);
}

}  // namespace quorblend::encode::backend
