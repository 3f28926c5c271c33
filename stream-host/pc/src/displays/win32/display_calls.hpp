#pragma once
// The user32 display calls of the Windows display back end, as one table of function pointers. The
// program runs with Windows' own functions in it; a Windows test puts recording fakes in their place to
// check which calls a flow makes, with which flags and in which order, on a PC it describes itself.
#include <windows.h>

namespace quorblend::host::win32 {

struct DisplayCalls {
  decltype(&::EnumDisplayDevicesW) enum_display_devices = &::EnumDisplayDevicesW;
  decltype(&::EnumDisplaySettingsW) enum_display_settings = &::EnumDisplaySettingsW;
  decltype(&::ChangeDisplaySettingsExW) change_display_settings_ex = &::ChangeDisplaySettingsExW;
  decltype(&::GetDisplayConfigBufferSizes) get_display_config_buffer_sizes = &::GetDisplayConfigBufferSizes;
  decltype(&::QueryDisplayConfig) query_display_config = &::QueryDisplayConfig;
  decltype(&::SetDisplayConfig) set_display_config = &::SetDisplayConfig;
  decltype(&::DisplayConfigGetDeviceInfo) display_config_get_device_info = &::DisplayConfigGetDeviceInfo;
  decltype(&::DisplayConfigSetDeviceInfo) display_config_set_device_info = &::DisplayConfigSetDeviceInfo;
};

// The table the back end calls through. Tests swap entries while no display call runs.
DisplayCalls& display_calls();

}  // namespace quorblend::host::win32
