// The GPU compositor on whatever D3D11 device this PC has (Wine's software device in CI), read back
// and compared with the CPU reference: every sample within one code value.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11_4.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>

#include "platform/com_ptr.hpp"
#include "qbtest/wait.hpp"
#include "stream_capture/compose.hpp"
#include "stream_capture/d3d11_compose.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_capture/sim_screen.hpp"
#include "stream_capture/vblank.hpp"
#include "stream_capture/wgc_win32.hpp"

namespace quorblend::capture {
namespace {

using platform::ComPtr;

struct Device {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

std::optional<Device> make_device() {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  for (auto type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    Device d;
    D3D_FEATURE_LEVEL got{};
    if (SUCCEEDED(D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
                                    d.device.put(), &got, d.context.put()))) {
      return d;
    }
  }
  return std::nullopt;
}

// Set where the test runs on a display of its own: there Wine's device must exist, and a test without
// it fails instead of skipping.
bool d3d11_required() { return std::getenv("QB_D3D11_REQUIRED") != nullptr; }

CpuImage test_image(std::uint32_t w, std::uint32_t h) {
  CpuImage img{w, h, w * 4, {}, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
      p[3] = 255;
    }
  }
  // A black band stays undithered on both sides.
  for (std::uint32_t y = 0; y < 4; ++y) std::fill_n(&img.pixels[std::size_t{y} * w * 4], w * 4, 0);
  sim::draw_counter(img, 4711);
  return img;
}

// The image as a BGRA texture of the device, as a capture ring slot holds it.
ComPtr<ID3D11Texture2D> source_texture(Device& dev, const CpuImage& img) {
  D3D11_TEXTURE2D_DESC td{};
  td.Width = img.width;
  td.Height = img.height;
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = img.format.kind == TextureFormat::Kind::Rgba16Float ? DXGI_FORMAT_R16G16B16A16_FLOAT
                                                                   : DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  D3D11_SUBRESOURCE_DATA data{img.pixels.data(), img.pitch, 0};
  ComPtr<ID3D11Texture2D> source;
  if (FAILED(dev.device->CreateTexture2D(&td, &data, source.put()))) return {};
  return source;
}

// Half-float scRGB, as Windows Graphics Capture delivers an HDR desktop: ramps up to 5 (400 nits), a
// few values below 0 (outside the BT.709 gamut) and a black band.
CpuImage linear_test_image(std::uint32_t w, std::uint32_t h) {
  CpuImage img{w, h, w * 8, {TextureFormat::Kind::Rgba16Float}, std::vector<std::uint8_t>(std::size_t{w} * h * 8)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float rgb[4] = {5.0f * static_cast<float>(x) / static_cast<float>(w - 1),
                            2.0f * static_cast<float>(y) / static_cast<float>(h - 1),
                            static_cast<float>((x + y) & 0xFF) / 255.0f - 0.05f, 1.0f};
      for (int c = 0; c < 4; ++c) {
        const std::uint16_t half = y < 4 && c < 3 ? 0 : float_to_half(rgb[c]);
        img.pixels[(std::size_t{y} * w + x) * 8 + c * 2] = static_cast<std::uint8_t>(half & 0xFF);
        img.pixels[(std::size_t{y} * w + x) * 8 + c * 2 + 1] = static_cast<std::uint8_t>(half >> 8);
      }
    }
  }
  return img;
}

// A 32 × 32 monochrome pointer in 8 × 8 blocks holding each pair of AND and XOR bits: kept, black,
// white and inverted.
PointerShape every_mask_pair_shape() {
  PointerShape s;
  s.kind = PointerShapeKind::Monochrome;
  s.width = s.height = 32;
  s.pitch = 4;
  s.bytes.assign(4 * 64, 0);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      if ((x / 8) % 2 == 0) s.bytes[y * 4 + x / 8] |= bit;
      if ((y / 8) % 2 == 1) s.bytes[(32 + y) * 4 + x / 8] |= bit;
    }
  }
  return s;
}

// The GPU and the CPU reference on the same frames: SDR (NV12) and HDR (P010), at the image's size and
// scaled (down with bars, up), with each kind of pointer. Every code of both planes within one.
TEST(D3d11Compositor, matches_the_cpu_reference_within_one_code) {
  auto dev = make_device();
  if (!dev) {
    ASSERT_FALSE(d3d11_required()) << "no D3D11 device on this display";
    GTEST_SKIP() << "no D3D11 device on this PC";
  }
  ASSERT_TRUE(compile_compositor_program()) << "HLSL compiler refuses: " << compile_compositor_program().error();
  struct Case {
    const char* name;
    std::uint32_t source_w, source_h;
    bool linear;  // a half-float scRGB image, else 8-bit BGRA
    std::uint32_t stream_w, stream_h;
    CscParams csc;
    PointerShapeKind pointer;
    std::int32_t pointer_x, pointer_y;
    bool every_mask_pair;  // a monochrome pointer with each AND/XOR pair in blocks, not the arrow
  };
  const Case cases[] = {
      {"SDR BT.709 limited, same size, colour pointer", 640, 360, false, 640, 360, {80.0f, 1, false, false, false},
       PointerShapeKind::Color, 100, 50, false},
      {"SDR BT.601 full, same size, monochrome pointer", 640, 360, false, 640, 360, {80.0f, 0, true, false, false},
       PointerShapeKind::Monochrome, 301, 157, false},
      {"SDR BT.709 limited, scaled down with bars, masked pointer", 640, 360, false, 400, 300,
       {80.0f, 1, false, false, false}, PointerShapeKind::MaskedColor, 200, 100, false},
      {"SDR BT.709 full, scaled up, colour pointer", 320, 180, false, 640, 360, {80.0f, 1, true, false, false},
       PointerShapeKind::Color, 10, 20, false},
      {"SDR BT.709 limited from half floats, scaled down, colour pointer", 640, 360, true, 480, 270,
       {80.0f, 1, false, false, false}, PointerShapeKind::Color, 320, 200, false},
      {"HDR from half floats, same size, colour pointer", 320, 180, true, 320, 180, {80.0f, 2, false, true, true},
       PointerShapeKind::Color, 40, 30, false},
      {"HDR from half floats, scaled down", 640, 360, true, 320, 180, {80.0f, 2, false, true, true},
       PointerShapeKind::Color, 600, 300, false},
      {"HDR from an 8-bit desktop at 200 nits, scaled with bars, monochrome pointer", 640, 360, false, 480, 320,
       {200.0f, 2, false, true, true}, PointerShapeKind::Monochrome, 64, 64, false},
      {"HDR from half floats at 240 nits, every monochrome mask pair over values above SDR white", 320, 180, true, 320,
       180, {240.0f, 2, false, true, true}, PointerShapeKind::Monochrome, 180, 60, true},
      {"HDR from half floats at 240 nits, masked pointer inverting across SDR white", 320, 180, true, 320, 180,
       {240.0f, 2, false, true, true}, PointerShapeKind::MaskedColor, 188, 40, false},
      {"HDR from an 8-bit desktop at 200 nits, every monochrome mask pair, scaled", 640, 360, false, 480, 270,
       {200.0f, 2, false, true, true}, PointerShapeKind::Monochrome, 300, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuImage img = c.linear ? linear_test_image(c.source_w, c.source_h) : test_image(c.source_w, c.source_h);
    const ComPtr<ID3D11Texture2D> source = source_texture(*dev, img);
    ASSERT_TRUE(source);
    const PointerShape shape = c.every_mask_pair ? every_mask_pair_shape() : sim::make_pointer_shape(c.pointer);
    // Planar render targets first, as the pipeline uses them; separate plane textures where the
    // device cannot render into NV12/P010.
    std::expected<std::vector<std::uint8_t>, CaptureError> read = std::unexpected(CaptureError{});
    std::uint64_t draws = 0;
    bool planar = false;
    for (const bool separate : {false, true}) {
      auto gpu = D3d11Compositor::create(dev->device.get(), c.source_w, c.source_h, img.format, c.stream_w, c.stream_h,
                                         c.csc, 1.0f, separate);
      if (!gpu && !separate) {
        // Wine's wined3d makes no NV12/P010 render targets: the luma and chroma passes then write
        // separate plane textures. The refusal names the format, not a missing output.
        std::printf("%s: planar targets refused (%s)\n", c.name, capture_error_text(gpu.error()).c_str());
        EXPECT_EQ(gpu.error(), (CaptureError{CaptureErrorKind::UnsupportedFormat,
                                             texture_format_from_dxgi(c.csc.hdr ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12)}));
        continue;
      }
      ASSERT_TRUE(gpu) << capture_error_text(gpu.error());
      ASSERT_TRUE((*gpu)->update_cursor_layers(shape, c.pointer_x, c.pointer_y, true));
      ASSERT_TRUE((*gpu)->compose_frame(source.get()));
      read = (*gpu)->read_back();
      draws = (*gpu)->cursor_draws();
      if (!read && !separate) {
        std::printf("%s: planar targets not read back (%s)\n", c.name, capture_error_text(read.error()).c_str());
      }
      if (read) {
        planar = !separate;
        break;
      }
    }
    ASSERT_TRUE(read) << capture_error_text(read.error());
    EXPECT_EQ(draws, 1u);
    CpuCompositor cpu(c.source_w, c.source_h, img.format, c.stream_w, c.stream_h, c.csc, 1.0f);
    cpu.update_cursor_layers(shape, c.pointer_x, c.pointer_y, true);
    const std::uint32_t w = cpu.width(), h = cpu.height();
    const std::size_t sample = c.csc.hdr ? 2 : 1;
    std::vector<std::uint8_t> ref(std::size_t{w} * h * 3 / 2 * sample);
    ASSERT_TRUE(cpu.compose_frame_reference(img, {ref, w, h, c.csc.hdr}));
    ASSERT_EQ(read->size(), ref.size());
    // The code of sample i: P010 keeps it in the upper 10 bits (an R16 render target writes
    // code × 65535 / 1023, whose upper 10 bits are the code).
    auto code = [&](const std::vector<std::uint8_t>& bytes, std::size_t i) {
      return sample == 1 ? int{bytes[i]} : int(bytes[2 * i] | (bytes[2 * i + 1] << 8)) >> 6;
    };
    const std::size_t luma = std::size_t{w} * h;
    const char* plane_names[2] = {"Y", "CbCr"};
    for (int plane = 0; plane < 2; ++plane) {
      const std::size_t begin = plane == 0 ? 0 : luma, end = plane == 0 ? luma : luma * 3 / 2;
      std::size_t worse = 0, worst_at = begin;
      int worst = 0;
      for (std::size_t i = begin; i < end; ++i) {
        const int d = std::abs(code(*read, i) - code(ref, i));
        if (d > 1) worse++;
        if (d > worst) {
          worst = d;
          worst_at = i;
        }
      }
      std::printf("%s: %s plane, %s targets: largest difference %d code(s)\n", c.name, plane_names[plane],
                  planar ? "planar" : "separate", worst);
      const std::size_t at = worst_at - begin;
      // A CbCr row holds w samples too (w / 2 pairs).
      EXPECT_EQ(worse, 0u) << plane_names[plane] << " plane: worst " << worst << " at x " << at % w << " y "
                           << at / w << " (GPU " << code(*read, worst_at) << ", CPU " << code(ref, worst_at) << ")";
    }
  }
}

// Two targets, as the frame loop composes one while the encoder reads the other: a frame drawn into
// one leaves the other as it was.
TEST(D3d11Compositor, each_target_is_composed_on_its_own) {
  auto dev = make_device();
  if (!dev) {
    ASSERT_FALSE(d3d11_required()) << "no D3D11 device on this display";
    GTEST_SKIP() << "no D3D11 device on this PC";
  }
  ASSERT_TRUE(compile_compositor_program()) << "HLSL compiler refuses: " << compile_compositor_program().error();
  const std::uint32_t w = 64, h = 64;
  const CpuImage img = test_image(w, h);
  const ComPtr<ID3D11Texture2D> source = source_texture(*dev, img);
  ASSERT_TRUE(source);
  const CscParams csc{80.0f, 1, false, false, false};
  auto gpu = D3d11Compositor::create(dev->device.get(), w, h, {}, w, h, csc, 1.0f, true, 2);
  ASSERT_TRUE(gpu) << capture_error_text(gpu.error());
  EXPECT_EQ((*gpu)->target_count(), 2u);
  EXPECT_NE((*gpu)->target(0), (*gpu)->target(1));
  EXPECT_EQ((*gpu)->target(2), nullptr);
  EXPECT_FALSE((*gpu)->compose_frame(source.get(), 2));
  auto read = [&](std::size_t target) {
    auto r = (*gpu)->read_back(target);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::uint8_t>{};
  };
  const auto untouched = read(0);
  ASSERT_TRUE((*gpu)->compose_frame(source.get(), 1));
  const auto second = read(1);
  EXPECT_EQ(read(0), untouched);
  EXPECT_NE(second, untouched);
  ASSERT_TRUE((*gpu)->compose_frame(source.get(), 0));
  EXPECT_EQ(read(0), second);
}

// The encoder uses the same immediate context from the encode stage's thread: the compositor switches
// the context to multithread protection and draws a frame as one section, so a frame does not start
// while another thread is inside its own section.
TEST(D3d11Compositor, a_frame_is_one_section_of_the_shared_context) {
  auto dev = make_device();
  if (!dev) {
    ASSERT_FALSE(d3d11_required()) << "no D3D11 device on this display";
    GTEST_SKIP() << "no D3D11 device on this PC";
  }
  const std::uint32_t w = 64, h = 64;
  const CpuImage img = test_image(w, h);
  const ComPtr<ID3D11Texture2D> source = source_texture(*dev, img);
  ASSERT_TRUE(source);
  auto gpu = D3d11Compositor::create(dev->device.get(), w, h, {}, w, h, {80.0f, 1, false, false, false}, 1.0f, true);
  ASSERT_TRUE(gpu) << capture_error_text(gpu.error());
  ComPtr<ID3D11Multithread> multithread;
  ASSERT_EQ(dev->context->QueryInterface(__uuidof(ID3D11Multithread), multithread.put_void()), S_OK);
  EXPECT_TRUE(multithread->GetMultithreadProtected());
  multithread->Enter();
  std::atomic<bool> done{false};
  std::thread frame([&] {
    EXPECT_TRUE((*gpu)->compose_frame(source.get()));
    done = true;
  });
  Sleep(300);
  const bool finished_inside = done.load();
  multithread->Leave();
  frame.join();
  EXPECT_FALSE(finished_inside) << "the frame was drawn while another thread held the context";
  EXPECT_TRUE(done.load());
  // Balanced: the section is free again once the frame is drawn.
  std::thread([&] {
    multithread->Enter();
    multithread->Leave();
  }).join();
}

TEST(D3d11Compositor, the_built_in_program_compiles_for_every_entry) {
  // Creating a compositor compiles every shader of its stream kind; the HDR kind too.
  auto dev = make_device();
  if (!dev) {
    ASSERT_FALSE(d3d11_required()) << "no D3D11 device on this display";
    GTEST_SKIP() << "no D3D11 device on this PC";
  }
  ASSERT_TRUE(compile_compositor_program()) << "HLSL compiler refuses: " << compile_compositor_program().error();
  auto hdr = D3d11Compositor::create(dev->device.get(), 64, 64, {}, 64, 64, {200.0f, 2, false, true, true}, 1.0f, true);
  ASSERT_TRUE(hdr) << capture_error_text(hdr.error());
}

TEST(DesktopDuplication, a_pc_that_cannot_duplicate_gives_a_capture_error) {
  // Wine implements no desktop duplication: opening gives a capture error, never a crash.
  auto outputs = list_capture_outputs();
  if (!outputs) {
    // Without a display Wine has no DXGI factory: still a capture error, not a crash.
    EXPECT_TRUE(capture_error_text(outputs.error()).starts_with("capture.error."));
    GTEST_SKIP() << "no display: " << capture_error_text(outputs.error());
  }
  auto cap = open_desktop_capture(0, 0);
  if (cap) GTEST_SKIP() << "this PC duplicates its desktop";
  EXPECT_TRUE(capture_error_text(cap.error()).starts_with("capture.error."));
}

TEST(WindowsGraphicsCapture, the_closed_delegate_is_agile_and_raises_its_flag) {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto handler = make_item_closed_handler(closed);
  ASSERT_TRUE(handler);
  EXPECT_EQ(closed.use_count(), 2);
  const IID answered[] = {IID_IUnknown, wgc_abi::kIidAgileObject, wgc_abi::kIidItemClosedHandler, IID_IMarshal};
  for (const IID& iid : answered) {
    ComPtr<IUnknown> got;
    EXPECT_EQ(handler->QueryInterface(iid, got.put_void()), S_OK);
    EXPECT_TRUE(got);
  }
  {
    // The free-threaded marshaler's IMarshal belongs to the same object.
    ComPtr<IUnknown> marshal, identity, handler_identity;
    ASSERT_EQ(handler->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK);
    ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    ASSERT_EQ(handler->QueryInterface(IID_IUnknown, handler_identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), handler_identity.get());
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // Raised from another thread, as the system calls it.
  std::thread([&] { EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_OK); }).join();
  EXPECT_TRUE(closed->load());
  // The last release frees the delegate and its share of the flag.
  handler.reset();
  EXPECT_EQ(closed.use_count(), 1);
}

TEST(WindowsGraphicsCapture, opens_on_the_primary_monitor_or_gives_a_system_error) {
  // Wine has no Windows Graphics Capture: the open ends in a System error with the failing call's
  // code, never a crash, and what was made is released. On a Windows PC the pool polls without error.
  auto dev = make_device();
  if (!dev) GTEST_SKIP() << "no D3D11 device on this PC";
  std::array<ComPtr<ID3D11Texture2D>, 3> ring;
  for (auto& slot : ring) {
    D3D11_TEXTURE2D_DESC td{};
    td.Width = 64;
    td.Height = 64;
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    td.SampleDesc.Count = 1;
    td.Usage = D3D11_USAGE_DEFAULT;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    ASSERT_TRUE(SUCCEEDED(dev->device->CreateTexture2D(&td, nullptr, slot.put())));
  }
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  auto pool = open_wgc_capture(dev->device.get(), monitor, 64, 64, WgcRing{dev->context.get(), &ring});
  if (!pool) {
    EXPECT_EQ(pool.error().kind, CaptureErrorKind::System);
    EXPECT_NE(pool.error().hresult, 0);
    EXPECT_TRUE(capture_error_text(pool.error()).starts_with("capture.error.system (0x"));
    // The capture falls back to duplication with the notice the start report shows.
    const auto companion = open_graphics_companion({TextureFormat::Kind::Rgba16Float, 0}, [&] {
      return open_wgc_capture(dev->device.get(), monitor, 64, 64, WgcRing{dev->context.get(), &ring});
    });
    EXPECT_FALSE(companion.pool);
    EXPECT_EQ(companion.notice, graphics_capture_open_notice(pool.error()));
    std::printf("no Windows Graphics Capture here: %s\n", capture_error_text(pool.error()).c_str());
    return;
  }
  RingCursor cursor;
  for (int i = 0; i < 10; ++i) {
    auto polled = poll_graphics_pool(**pool, cursor, 1, 0);
    // The primary monitor is not 64 × 64, so a frame that arrives says the size changed.
    if (!polled) {
      EXPECT_EQ(polled.error().kind, CaptureErrorKind::AccessLost);
    }
    Sleep(10);
  }
}

TEST(Vblank, the_clock_counts_vblanks_of_the_first_output_or_stays_still) {
  auto outputs = list_capture_outputs();
  if (!outputs || outputs->empty()) GTEST_SKIP() << "no output to wait on";
  // The thread is detached and drops its share of the record as it ends, after its last DXGI call. The
  // test waits for that each time: under Wine, a thread still inside the graphics stack when the process
  // ends brings the process down, as the graphics libraries' exit handlers free what it is using.
  const auto ended = [](const VblankClock& c) {
    return qbtest::wait_until([&] { return c.shared.use_count() == 1; });
  };
  // An output name nobody has ends the thread by itself, without a vblank.
  auto none = spawn_vblank_clock("\\\\.\\DISPLAY99");
  ASSERT_TRUE(ended(none)) << "the clock's thread did not end on an unknown output";
  EXPECT_EQ(none.shared->count.load(), 0u);
  auto clock = spawn_vblank_clock(outputs->front().output_name);
  Sleep(500);
  clock.stop();
  ASSERT_TRUE(ended(clock)) << "the clock's thread did not end after its stop";
  const auto count = clock.shared->count.load();
  if (count == 0) GTEST_SKIP() << "this PC gives no vblanks for " << outputs->front().output_name;
  EXPECT_TRUE(clock.shared->first_instant().has_value());
}

}  // namespace
}  // namespace quorblend::capture
