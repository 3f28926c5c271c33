#pragma once
// The parts of the NVIDIA driver interface (nvapi64.dll) the driver profile uses, declared by hand
// from the driver's published interface: the status codes, the interface ids fetched through
// nvapi_QueryInterface, and the records with their version words. Only plain types, so the recording
// fake of the driver settings can be built on every target.

#include <cstddef>
#include <cstdint>

namespace quorblend::host::nvapi {

using Status = std::int32_t;
using NvU32 = std::uint32_t;
using NvU16 = std::uint16_t;  // one UTF-16 unit
using SessionHandle = void*;
using ProfileHandle = void*;

inline constexpr Status kOk = 0;
inline constexpr Status kSettingNotFound = -160;
inline constexpr Status kProfileNotFound = -163;
inline constexpr Status kExecutableNotFound = -166;

inline constexpr std::size_t kUnicodeStringMax = 2048;
inline constexpr std::size_t kShortStringMax = 64;
inline constexpr std::size_t kBinaryDataMax = 4096;
using UnicodeString = NvU16[kUnicodeStringMax];
using ShortString = char[kShortStringMax];

enum class Id : NvU32 {
  Initialize = 0x0150E828,
  GetErrorMessage = 0x6C2D048C,
  CreateSession = 0x0694D52E,
  LoadSettings = 0x375DBD6B,
  FindProfileByName = 0x7E4A9A0B,
  FindApplicationByName = 0xEEE566B2,
  GetProfileInfo = 0x61CD6FD6,
  CreateProfile = 0xCC176068,
  CreateApplication = 0x4347A9DE,
  GetSetting = 0x73BF8338,
  SetSetting = 0x577DD202,
  DeleteProfile = 0x17093206,
  SaveSettings = 0xFCBC7E14,
  DestroySession = 0xDAD9CFF8,
};

// The power management mode, as the driver's preferred performance state; 1 prefers maximum performance.
inline constexpr NvU32 kPowerManagementModeId = 0x1057EB71;
inline constexpr NvU32 kPreferMaximumPerformance = 1;

enum SettingType : NvU32 { kDwordType = 0, kBinaryType = 1, kStringType = 2, kWideStringType = 3 };
enum SettingLocation : NvU32 { kCurrentProfile = 0, kGlobalProfile = 1, kBaseProfile = 2, kDefaultProfile = 3 };

struct GpuSupport {
  NvU32 bits;  // geforce, quadro and nvs flags in its low bits
};

struct ProfileV1 {
  NvU32 version;
  UnicodeString profile_name;
  GpuSupport gpu_support;
  NvU32 is_predefined;
  NvU32 num_of_apps;
  NvU32 num_of_settings;
};

struct ApplicationV1 {
  NvU32 version;
  NvU32 is_predefined;
  UnicodeString app_name;
  UnicodeString user_friendly_name;
  UnicodeString launcher;
};

struct BinarySetting {
  NvU32 value_length;
  std::uint8_t value_data[kBinaryDataMax];
};

struct SettingV1 {
  NvU32 version;
  UnicodeString setting_name;
  NvU32 setting_id;
  SettingType setting_type;
  SettingLocation setting_location;
  NvU32 is_current_predefined;
  NvU32 is_predefined_valid;
  union {
    NvU32 u32_predefined_value;
    BinarySetting binary_predefined_value;
    UnicodeString wsz_predefined_value;
  };
  union {
    NvU32 u32_current_value;
    BinarySetting binary_current_value;
    UnicodeString wsz_current_value;
  };
};

// The driver's version word: the record's size and its version in the high half.
template <class T>
constexpr NvU32 version_word(NvU32 version) {
  return static_cast<NvU32>(sizeof(T)) | (version << 16);
}
inline constexpr NvU32 kProfileVer1 = version_word<ProfileV1>(1);
inline constexpr NvU32 kApplicationVer1 = version_word<ApplicationV1>(1);
inline constexpr NvU32 kSettingVer1 = version_word<SettingV1>(1);
static_assert(kProfileVer1 == 0x11014 && kApplicationVer1 == 0x13008 && kSettingVer1 == 0x13020,
              "the records must have the driver's layout");

using QueryInterfaceFn = void* (*)(NvU32 id);
using InitializeFn = Status (*)();
using GetErrorMessageFn = Status (*)(Status status, ShortString text);
using CreateSessionFn = Status (*)(SessionHandle* session);
using LoadSettingsFn = Status (*)(SessionHandle session);
using FindProfileByNameFn = Status (*)(SessionHandle session, NvU16* name, ProfileHandle* profile);
using FindApplicationByNameFn = Status (*)(SessionHandle session, NvU16* name, ProfileHandle* profile, ApplicationV1* app);
using GetProfileInfoFn = Status (*)(SessionHandle session, ProfileHandle profile, ProfileV1* info);
using CreateProfileFn = Status (*)(SessionHandle session, ProfileV1* info, ProfileHandle* profile);
using CreateApplicationFn = Status (*)(SessionHandle session, ProfileHandle profile, ApplicationV1* app);
using GetSettingFn = Status (*)(SessionHandle session, ProfileHandle profile, NvU32 id, SettingV1* setting);
using SetSettingFn = Status (*)(SessionHandle session, ProfileHandle profile, SettingV1* setting);
using DeleteProfileFn = Status (*)(SessionHandle session, ProfileHandle profile);
using SaveSettingsFn = Status (*)(SessionHandle session);
using DestroySessionFn = Status (*)(SessionHandle session);

}  // namespace quorblend::host::nvapi
