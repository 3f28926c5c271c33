// The GPU priority a run starts with: the class list by card and HAGS state, the refusals and the
// thread priority, and the one line that tells them; on Windows the real calls answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "stream_host/media/gpu_priority.hpp"

#ifdef _WIN32
#include <d3d11.h>

#include "platform/com_ptr.hpp"
#endif

namespace quorblend::host {
namespace {

class ScriptedGpu final : public GpuPriorityCalls {
 public:
  std::optional<std::uint32_t> vendor;
  HagsState state = HagsState::Off;
  std::map<int, std::uint32_t> refused;
  int max_thread = 7;  // 0: every thread priority refused
  std::vector<int> classes;

  std::optional<std::uint32_t> adapter_vendor() override { return vendor; }
  HagsState hags() override { return state; }
  std::uint32_t set_process_class(int c) override {
    classes.push_back(c);
    auto it = refused.find(c);
    return it == refused.end() ? 0 : it->second;
  }
  bool set_gpu_thread_priority(int p) override { return p <= max_thread; }
};

constexpr std::uint32_t kNvidia = 0x10DE, kAmd = 0x1002;

TEST(GpuPriorityAtStart, classes_tried_refusals_and_the_line) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> vendor;
    HagsState hags;
    bool force_realtime;
    std::map<int, std::uint32_t> refused;
    int max_thread;
    std::vector<int> tried;
    std::optional<int> granted;
    std::string line;
  };
  const Case cases[] = {
      {"NVIDIA under HAGS: real time is never tried", kNvidia, HagsState::On, false, {}, 7, {4}, 4,
       "prioridad en la GPU: HAGS sí (NVIDIA con HAGS, o sin saberlo: se pide «alta», no «tiempo real», que puede congelar "
       "la codificación) · proceso alta · hilo de captura 7"},
      {"NVIDIA under HAGS with real time forced, no administrator", kNvidia, HagsState::On, true, {{5, 0xC0000061}}, 7, {5, 4}, 4,
       "prioridad en la GPU: HAGS sí (NVIDIA con HAGS y «tiempo real» forzado por host_nv_realtime_hags) · proceso alta · "
       "«tiempo real» rechazada (0xC0000061: hace falta ejecutar como administrador) · hilo de captura 7"},
      {"NVIDIA without knowing HAGS counts as HAGS", kNvidia, HagsState::Unknown, false, {{4, 0xC0000022}}, 5, {4, 3}, 3,
       "prioridad en la GPU: HAGS no se sabe (NVIDIA con HAGS, o sin saberlo: se pide «alta», no «tiempo real», que puede "
       "congelar la codificación) · proceso por encima de lo normal · «alta» rechazada (0xC0000022) · hilo de captura 5"},
      {"NVIDIA without HAGS: the normal list", kNvidia, HagsState::Off, false, {}, 7, {5}, 5,
       "prioridad en la GPU: HAGS no · proceso tiempo real · hilo de captura 7"},
      {"another card whose HAGS cannot be read", kAmd, HagsState::Unknown, false, {}, 1, {5}, 5,
       "prioridad en la GPU: HAGS no se sabe · proceso tiempo real · hilo de captura 1"},
      {"everything refused", kAmd, HagsState::On, false, {{5, 0xC0000061}, {4, 0xC0000061}, {3, 0xC0000061}}, 0, {5, 4, 3},
       std::nullopt,
       "prioridad en la GPU: HAGS sí · proceso sin cambio (Windows no lo ha permitido) · «tiempo real» rechazada (0xC0000061: "
       "hace falta ejecutar como administrador) · hilo de captura sin cambio"},
      // A device without an adapter counts as not NVIDIA with HAGS unknown.
      {"no adapter", std::nullopt, HagsState::On, false, {}, 0, {5}, 5,
       "prioridad en la GPU: HAGS no se sabe · proceso tiempo real · hilo de captura sin cambio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpu gpu;
    gpu.vendor = c.vendor;
    gpu.state = c.hags;
    gpu.refused = c.refused;
    gpu.max_thread = c.max_thread;
    const auto got = set_gpu_priority_at_start(gpu, c.force_realtime);
    EXPECT_EQ(gpu.classes, c.tried);
    EXPECT_EQ(got.granted_class, c.granted);
    EXPECT_EQ(got.line, c.line);
  }
}

#ifdef _WIN32
// The real D3DKMT and DXGI calls on a D3D11 device of this PC: what they grant depends on the PC (and
// Wine answers some of them as not implemented), but the run gets one well-formed line either way.
TEST(GpuPriorityWindows, the_real_calls_answer_on_a_d3d11_device) {
  platform::ComPtr<ID3D11Device> device;
  bool made = false;
  for (auto type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, device.put(), nullptr, nullptr))) {
      made = true;
      break;
    }
  }
  if (!made) GTEST_SKIP() << "no D3D11 device on this PC";
  auto calls = windows_gpu_priority_calls(device.get());
  EXPECT_TRUE(calls->adapter_vendor().has_value()) << "a D3D11 device has an adapter";
  const auto got = set_gpu_priority_at_start(*calls, false);
  RecordProperty("gpu_priority_line", got.line);
  std::printf("%s\n", got.line.c_str());
  EXPECT_TRUE(got.line.starts_with("prioridad en la GPU: HAGS ")) << got.line;
  EXPECT_NE(got.line.find(" · proceso "), std::string::npos) << got.line;
  EXPECT_NE(got.line.find(" · hilo de captura "), std::string::npos) << got.line;
  // Without a device nothing is asked of DXGI.
  auto none = windows_gpu_priority_calls(nullptr);
  EXPECT_FALSE(none->adapter_vendor());
  EXPECT_EQ(none->hags(), HagsState::Unknown);
  EXPECT_FALSE(none->set_gpu_thread_priority(7));
}
#endif

}  // namespace
}  // namespace quorblend::host
