// The Windows display back end's user32 calls, made against a PC these fakes describe: which calls a
// session's mode change, the primary move and the restore from the attach record make, with which
// DEVMODEW fields and flags, and in which order. CDS_UPDATEREGISTRY belongs only to what must outlive
// the session (positions, the primary role, a detach), never to a session's mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "display_calls.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "stream_host/pc/displays.hpp"

namespace quorblend::host {
namespace {

// These fakes stand in for the user32 display calls and keep one in-memory PC that the tests can
// inspect. The fixture puts them in the host's call table and resets that PC, so code under test
// reads and changes the fake state instead of real monitors. Changing calls are also written as
// text to a log, which the tests compare whole, so an extra, missing or reordered call fails. A
// change flagged CDS_NORESET is only staged; the later call with a null device applies what is
// staged and settles the primary.
struct FakeMode {
  DWORD width = 0, height = 0, refresh_hz = 0, bpp = 32;
};

struct FakeSource {
  std::wstring gdi_name;
  std::vector<FakeMode> modes;
  FakeMode registry;  // what the source comes back with when a path switches it on
  bool attached = false;
  bool primary = false;
  FakeMode current;
  LONG x = 0, y = 0;
  int monitor = -1;  // the monitor its active path drives
};

struct FakeMonitor {
  std::wstring name;
  std::wstring device_path;
};

// A change held back by CDS_NORESET. The DEVMODEW is copied, because the caller's own may be gone
// by the time the applying call arrives.
struct Staged {
  int source;
  DEVMODEW dm;
  DWORD flags;
};

// The PC: a Dell (DISPLAY1) and an LG TV (DISPLAY2) on one adapter; either source can drive either.
struct FakePc {
  std::vector<FakeSource> sources;
  std::vector<FakeMonitor> monitors;
  std::vector<Staged> staged;
  std::vector<std::string> calls;  // the changing calls, in order
};

// The fakes are plain function pointers with no context argument, so they reach their state
// through this one process-wide object.
FakePc& pc() {
  static FakePc p;
  return p;
}

// Target ids start at 100 so that they cannot be confused with source ids, which are plain
// indices: monitor 1 is target 101, while source 1 is id 1.
constexpr UINT32 kTargetBase = 100;
constexpr DWORD kAdapterLow = 0x1001;

std::string utf8(const std::wstring& w) { return platform::from_wide_buffer_lossy(w.data(), w.size()); }

int source_named(LPCWSTR name) {
  if (!name) return -1;
  for (std::size_t i = 0; i < pc().sources.size(); ++i) {
    if (pc().sources[i].gdi_name == name) return static_cast<int>(i);
  }
  return -1;
}

// Zeroes the whole array and copies at most N - 1 units, so the result is terminated even when a
// name is too long and gets cut.
template <std::size_t N>
void copy_units(WCHAR (&to)[N], const std::wstring& from) {
  std::memset(to, 0, sizeof to);
  std::wmemcpy(to, from.data(), std::min(from.size(), N - 1));
}

// Joined with append: GCC 12 at -O3 warns falsely (-Wrestrict) on chains of string operator+.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Upper-case digits without padding, the form the expected logs use: 0x6A0 or 0x10000001.
std::string hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(v));
  return buf;
}

// Windows keeps one primary at (0, 0) while anything is attached.
void settle_primary() {
  FakeSource* primary = nullptr;
  for (FakeSource& s : pc().sources) {
    if (!s.attached) s.primary = false;
    if (s.primary) primary = &s;
  }
  // With no primary left, the first attached source in list order inherits the role.
  if (!primary) {
    for (FakeSource& s : pc().sources) {
      if (s.attached) {
        primary = &s;
        break;
      }
    }
  }
  if (!primary) return;
  primary->primary = true;
  // The offset is copied first because the loop moves the primary too; read live, it would be 0
  // for the sources after it. If the Dell is detached while the TV stands at 2560, the TV becomes
  // primary, dx is 2560 and the TV ends at 0.
  const LONG dx = primary->x, dy = primary->y;
  for (FakeSource& s : pc().sources) {
    if (!s.attached) continue;
    s.x -= dx;
    s.y -= dy;
  }
}

BOOL WINAPI fake_enum_display_devices(LPCWSTR device, DWORD index, PDISPLAY_DEVICEW dd, DWORD) {
  // Only adapters are listed, so a device name is refused. FALSE past the last index is what ends
  // a caller's enumeration loop, and cb must be filled in beforehand as Windows demands.
  if (device || !dd || dd->cb != sizeof(DISPLAY_DEVICEW) || index >= pc().sources.size()) return FALSE;
  const FakeSource& s = pc().sources[index];
  copy_units(dd->DeviceName, s.gdi_name);
  copy_units(dd->DeviceString, L"NVIDIA GeForce RTX 4090");
  dd->StateFlags = (s.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) | (s.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

BOOL WINAPI fake_enum_display_settings(LPCWSTR device, DWORD index, DEVMODEW* dm) {
  const int i = source_named(device);
  if (i < 0 || !dm || dm->dmSize != sizeof(DEVMODEW)) return FALSE;
  const FakeSource& s = pc().sources[i];
  FakeMode m;
  // Only an attached source has a current mode and a position. Other indices walk the mode list
  // and leave dmPosition as the caller had it.
  if (index == ENUM_CURRENT_SETTINGS) {
    if (!s.attached) return FALSE;
    m = s.current;
    dm->dmPosition.x = s.x;
    dm->dmPosition.y = s.y;
  } else {
    if (index >= s.modes.size()) return FALSE;
    m = s.modes[index];
  }
  dm->dmPelsWidth = m.width;
  dm->dmPelsHeight = m.height;
  dm->dmDisplayFrequency = m.refresh_hz;
  dm->dmBitsPerPel = m.bpp;
  return TRUE;
}

void apply(int source, const DEVMODEW& dm) {
  FakeSource& s = pc().sources[source];
  // A size of 0x0 with DM_PELSWIDTH set is how a display is detached. The early return means that
  // a position sent along with it is ignored.
  if ((dm.dmFields & DM_PELSWIDTH) && dm.dmPelsWidth == 0 && dm.dmPelsHeight == 0) {
    s.attached = false;
    s.primary = false;
    s.monitor = -1;
    return;
  }
  // Only fields named in dmFields are taken, so a change with DM_POSITION alone moves the source
  // and leaves a session's mode running.
  if (dm.dmFields & DM_PELSWIDTH) s.current.width = dm.dmPelsWidth;
  if (dm.dmFields & DM_PELSHEIGHT) s.current.height = dm.dmPelsHeight;
  if (dm.dmFields & DM_DISPLAYFREQUENCY) s.current.refresh_hz = dm.dmDisplayFrequency;
  if (dm.dmFields & DM_POSITION) {
    s.x = dm.dmPosition.x;
    s.y = dm.dmPosition.y;
  }
}

LONG WINAPI fake_change_display_settings_ex(LPCWSTR device, DEVMODEW* dm, HWND, DWORD flags, LPVOID) {
  // A null device commits what was staged, in the order it was staged. The primary flag is
  // honoured here, after each change's own fields, and settling waits until all are in, so the
  // intermediate positions are never normalised.
  if (!device) {
    pc().calls.push_back(cat({"apply", dm ? " with a mode" : "", " flags=", hex(flags)}));
    for (const Staged& st : pc().staged) {
      apply(st.source, st.dm);
      if (st.flags & CDS_SET_PRIMARY) {
        for (FakeSource& s : pc().sources) s.primary = false;
        pc().sources[st.source].primary = true;
      }
    }
    pc().staged.clear();
    settle_primary();
    return DISP_CHANGE_SUCCESSFUL;
  }
  const int i = source_named(device);
  std::string call = cat({"change ", utf8(device)});
  // A null DEVMODEW for a named device drops the temporary mode and returns to the registry one;
  // attachment and position stay as they are.
  if (!dm) {
    pc().calls.push_back(cat({call, " to the registry mode flags=", hex(flags)}));
    if (i >= 0) pc().sources[i].current = pc().sources[i].registry;
    return i < 0 ? DISP_CHANGE_BADMODE : DISP_CHANGE_SUCCESSFUL;
  }
  // A wrong dmSize is refused before logging, so such a call shows up as a missing line in the
  // log.
  if (dm->dmSize != sizeof(DEVMODEW)) return DISP_CHANGE_BADPARAM;
  call.append(cat({" fields=", hex(dm->dmFields), " flags=", hex(flags)}));
  if (dm->dmFields & DM_PELSWIDTH) {
    call.append(cat({" ", std::to_string(dm->dmPelsWidth), "x", std::to_string(dm->dmPelsHeight)}));
    if (dm->dmFields & DM_DISPLAYFREQUENCY) call.append(cat({"@", std::to_string(dm->dmDisplayFrequency)}));
  }
  if (dm->dmFields & DM_POSITION) call.append(cat({" at ", std::to_string(dm->dmPosition.x), ",", std::to_string(dm->dmPosition.y)}));
  pc().calls.push_back(call);
  // Checked after the log line is written, so a change aimed at an unknown display still appears
  // there.
  if (i < 0) return DISP_CHANGE_BADMODE;
  // Until the commit the fake PC keeps reporting its old state, so code that reads positions
  // between two staged calls sees the layout from before both.
  if (flags & CDS_NORESET) {
    pc().staged.push_back(Staged{i, *dm, flags});
  } else {
    apply(i, *dm);
  }
  return DISP_CHANGE_SUCCESSFUL;
}

// Every (source, monitor) pair is a path; the active ones first, as Windows lists them.
std::vector<DISPLAYCONFIG_PATH_INFO> fake_paths() {
  std::vector<DISPLAYCONFIG_PATH_INFO> active, inactive;
  for (std::size_t m = 0; m < pc().monitors.size(); ++m) {
    for (std::size_t s = 0; s < pc().sources.size(); ++s) {
      DISPLAYCONFIG_PATH_INFO p;
      // Clears the unions and reserved parts as well, so fields not set below read as zero.
      std::memset(&p, 0, sizeof p);
      p.sourceInfo.adapterId.LowPart = kAdapterLow;
      p.sourceInfo.id = static_cast<UINT32>(s);
      // The query hands out no mode entries, so each path must say that it has no index into them.
      p.sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      p.targetInfo.adapterId.LowPart = kAdapterLow;
      p.targetInfo.id = kTargetBase + static_cast<UINT32>(m);
      p.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      p.targetInfo.targetAvailable = TRUE;
      // A path is active only for the pair in use. The starting PC has two monitors and two
      // sources, hence four paths, two of them active.
      const bool on = pc().sources[s].attached && pc().sources[s].monitor == static_cast<int>(m);
      p.flags = on ? DISPLAYCONFIG_PATH_ACTIVE : 0;
      (on ? active : inactive).push_back(p);
    }
  }
  active.insert(active.end(), inactive.begin(), inactive.end());
  return active;
}

LONG WINAPI fake_get_display_config_buffer_sizes(UINT32 flags, UINT32* paths, UINT32* modes) {
  if (flags != QDC_ALL_PATHS) return ERROR_INVALID_PARAMETER;
  *paths = static_cast<UINT32>(fake_paths().size());
  *modes = *paths * 2;
  return ERROR_SUCCESS;
}

LONG WINAPI fake_query_display_config(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                                      DISPLAYCONFIG_MODE_INFO*, DISPLAYCONFIG_TOPOLOGY_ID* topology) {
  // Windows accepts a topology pointer only with QDC_DATABASE_CURRENT, so passing one along with
  // QDC_ALL_PATHS is an error here too.
  if (flags != QDC_ALL_PATHS || topology) return ERROR_INVALID_PARAMETER;
  const auto all = fake_paths();
  if (*path_count < all.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(all.begin(), all.end(), paths);
  *path_count = static_cast<UINT32>(all.size());
  *mode_count = 0;
  return ERROR_SUCCESS;
}

LONG WINAPI fake_set_display_config(UINT32 path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32 mode_count,
                                    DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
  std::string call = cat({"set config flags=", hex(flags), " on:"});
  // For each source, the monitor index it should drive, or -1. Sources without an active path in
  // the request keep -1 and are switched off below, so the caller must pass the whole wanted
  // layout and not just the addition.
  std::vector<int> drives(pc().sources.size(), -1);
  for (UINT32 i = 0; i < path_count; ++i) {
    const DISPLAYCONFIG_PATH_INFO& p = paths[i];
    if (!(p.flags & DISPLAYCONFIG_PATH_ACTIVE)) continue;
    if (p.sourceInfo.modeInfoIdx != DISPLAYCONFIG_PATH_MODE_IDX_INVALID || p.sourceInfo.id >= drives.size()) {
      return ERROR_INVALID_PARAMETER;
    }
    drives[p.sourceInfo.id] = static_cast<int>(p.targetInfo.id - kTargetBase);
    call.append(cat({" ", utf8(pc().sources[p.sourceInfo.id].gdi_name), "→", utf8(pc().monitors[p.targetInfo.id - kTargetBase].name)}));
  }
  // Logged before the mode arguments are checked, so a call that wrongly carries modes is visible
  // in the log although it changes nothing.
  pc().calls.push_back(call);
  if (mode_count != 0 || modes) return ERROR_INVALID_PARAMETER;
  // The right edge of the desktop as it was before this call, including sources that are about to
  // be switched off.
  LONG right = 0;
  for (const FakeSource& s : pc().sources) {
    if (s.attached) right = std::max<LONG>(right, s.x + static_cast<LONG>(s.current.width));
  }
  for (std::size_t s = 0; s < pc().sources.size(); ++s) {
    FakeSource& src = pc().sources[s];
    if (drives[s] < 0) {
      src.attached = src.primary = false;
      src.monitor = -1;
    } else if (!src.attached || src.monitor != drives[s]) {
      // A source that is newly on, or moved to another monitor, starts in its registry mode to the
      // right of everything else. With only the TV on at 0 and 1920 wide, the Dell comes on at x =
      // 1920 and the edge moves to 4480. A source whose monitor is unchanged skips this and keeps
      // its mode and position.
      src.attached = true;
      src.monitor = drives[s];
      src.current = src.registry;
      src.x = right;
      src.y = 0;
      right += static_cast<LONG>(src.current.width);
    }
  }
  settle_primary();
  return ERROR_SUCCESS;
}

LONG WINAPI fake_display_config_get_device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
  if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME) {
    if (header->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) || header->id >= pc().sources.size()) {
      return ERROR_INVALID_PARAMETER;
    }
    auto* request = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(header);
    copy_units(request->viewGdiDeviceName, pc().sources[header->id].gdi_name);
    return ERROR_SUCCESS;
  }
  if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME) {
    // The subtraction is unsigned, so an id below 100 wraps to a huge number and fails the bounds
    // check on the next line.
    const UINT32 m = header->id - kTargetBase;
    if (header->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) || m >= pc().monitors.size()) return ERROR_INVALID_PARAMETER;
    auto* request = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(header);
    copy_units(request->monitorFriendlyDeviceName, pc().monitors[m].name);
    copy_units(request->monitorDevicePath, pc().monitors[m].device_path);
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;  // no HDR on this PC
}

LONG WINAPI fake_display_config_set_device_info(DISPLAYCONFIG_DEVICE_INFO_HEADER*) {
  // Logged although it is refused, so an unexpected attempt to set device state breaks the exact
  // comparison in a test.
  pc().calls.push_back("set device info");
  return ERROR_NOT_SUPPORTED;
}

class DisplayCalls : public ::testing::Test {
 protected:
  DisplayCalls() {
    // The call table is shared by the process; the destructor puts this copy back so that later
    // tests do not run against the fakes.
    saved_ = win32::display_calls();
    win32::DisplayCalls fakes;
    fakes.enum_display_devices = fake_enum_display_devices;
    fakes.enum_display_settings = fake_enum_display_settings;
    fakes.change_display_settings_ex = fake_change_display_settings_ex;
    fakes.get_display_config_buffer_sizes = fake_get_display_config_buffer_sizes;
    fakes.query_display_config = fake_query_display_config;
    fakes.set_display_config = fake_set_display_config;
    fakes.display_config_get_device_info = fake_display_config_get_device_info;
    fakes.display_config_set_device_info = fake_display_config_set_device_info;
    win32::display_calls() = fakes;

    const std::vector<FakeMode> dell_modes = {{2560, 1440, 60}, {1920, 1080, 60}, {1920, 1080, 120}};
    // Initialised in field order: name, modes, registry mode, attached, primary, current mode, x,
    // y, monitor. The TV's x of 2560 puts it flush against the Dell's right edge.
    FakeSource dell{L"\\\\.\\DISPLAY1", dell_modes, {2560, 1440, 60}, true, true, {2560, 1440, 60}, 0, 0, 0};
    FakeSource tv{L"\\\\.\\DISPLAY2", {{1920, 1080, 60}}, {1920, 1080, 60}, true, false, {1920, 1080, 60}, 2560, 0, 1};
    pc() = FakePc{};
    pc().sources = {dell, tv};
    pc().monitors = {{L"Dell U2720Q", L"\\\\?\\DISPLAY#DEL40F3#5&1a2b&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"},
                     {L"LG TV", L"\\\\?\\DISPLAY#GSM5B08#5&1a2b&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"}};
  }
  ~DisplayCalls() override { win32::display_calls() = saved_; }

  win32::DisplayCalls saved_;
};

TEST_F(DisplayCalls, a_session_mode_is_temporary_and_its_restore_dynamic) {
  // Fields 0x580000 are width (0x80000), height (0x100000) and refresh rate (0x400000). The result
  // also carries the mode that was replaced, which is what the restore needs.
  EXPECT_EQ(change_display_mode("\\\\.\\DISPLAY1", 1920, 1080, 120),
            (ModeChangeResult{mode_change::Changed{1920, 1080, 120, ModeTriple{2560, 1440, 60}}}));
  restore_display_mode("\\\\.\\DISPLAY1", ModeTriple{2560, 1440, 60});
  restore_display_mode("\\\\.\\DISPLAY2", std::nullopt);
  EXPECT_EQ(pc().calls, (std::vector<std::string>{
                            "change \\\\.\\DISPLAY1 fields=0x580000 flags=0x4 1920x1080@120",  // CDS_FULLSCREEN only
                            "change \\\\.\\DISPLAY1 fields=0x580000 flags=0x0 2560x1440@60",
                            "change \\\\.\\DISPLAY2 to the registry mode flags=0x0",
                        }));
  EXPECT_EQ(pc().sources[0].current.width, 2560u);
}

TEST_F(DisplayCalls, the_primary_move_stages_positions_only_then_applies_once) {
  // Puts a session mode in force first. The move writes to the registry, so if it carried a size
  // as well, this temporary mode would become permanent.
  ASSERT_TRUE(std::holds_alternative<mode_change::Changed>(change_display_mode("\\\\.\\DISPLAY1", 1920, 1080, 60)));
  pc().calls.clear();
  EXPECT_TRUE(set_primary_display("\\\\.\\DISPLAY2"));
  // The TV's old position, 2560, is subtracted from both: the Dell goes from 0 to -2560 and the TV
  // to 0. Flags 0x10000001 are CDS_NORESET with CDS_UPDATEREGISTRY, and the new primary adds
  // CDS_SET_PRIMARY (0x10).
  EXPECT_EQ(pc().calls, (std::vector<std::string>{
                            "change \\\\.\\DISPLAY1 fields=0x20 flags=0x10000001 at -2560,0",
                            "change \\\\.\\DISPLAY2 fields=0x20 flags=0x10000011 at 0,0",
                            "apply flags=0x0",
                        }));
  EXPECT_TRUE(pc().sources[1].primary);
  EXPECT_EQ(pc().sources[0].x, -2560);
  pc().calls.clear();
  EXPECT_TRUE(set_primary_display("\\\\.\\DISPLAY2")) << "already primary at (0, 0)";
  EXPECT_TRUE(pc().calls.empty());
}

TEST_F(DisplayCalls, the_attach_record_brings_the_parked_monitor_back_by_name_then_the_primary_then_detaches) {
  // A session set the Dell aside and made the TV primary; the host died before its restore.
  pc().sources[0].attached = pc().sources[0].primary = false;
  pc().sources[0].monitor = -1;
  pc().sources[1].primary = true;
  pc().sources[1].x = 0;
  const auto record = host_data_dir() / "display-attached.txt";
  ASSERT_TRUE(platform::ensure_dir(record.parent_path()));
  ASSERT_TRUE(platform::replace_file(
      record, std::string_view("display=\\\\.\\DISPLAY2\nprimary=\\\\.\\DISPLAY1\nparked=Dell U2720Q|1920|1080|120|0|0\n")));

  EXPECT_EQ(undo_leftover_display_attach(), "\\\\.\\DISPLAY2");
  // The order matters. The Dell must be on before it can take a mode or the primary role, and it
  // comes on at x = 1920, which is why the TV then moves to -1920. The TV is detached last, once
  // it is no longer primary; its fields 0x180020 are width, height and position, with a size of
  // 0x0.
  EXPECT_EQ(pc().calls,
            (std::vector<std::string>{
                // On by name through a source that drives nothing; saved to the database (SDC 0x6A0).
                "set config flags=0x6A0 on: \\\\.\\DISPLAY2→LG TV \\\\.\\DISPLAY1→Dell U2720Q",
                // Its parked mode comes back as a session mode would: never into the registry.
                "change \\\\.\\DISPLAY1 fields=0x580000 flags=0x4 1920x1080@120",
                "change \\\\.\\DISPLAY1 fields=0x20 flags=0x10000011 at 0,0",
                "change \\\\.\\DISPLAY2 fields=0x20 flags=0x10000001 at -1920,0",
                "apply flags=0x0",
                "change \\\\.\\DISPLAY2 fields=0x180020 flags=0x10000001 0x0 at 0,0",
                "apply flags=0x0",
            }));
  EXPECT_TRUE(pc().sources[0].attached && pc().sources[0].primary);
  EXPECT_FALSE(pc().sources[1].attached);
  EXPECT_FALSE(platform::read_file(record)) << "the record is read once";
}

}  // namespace
}  // namespace quorblend::host
