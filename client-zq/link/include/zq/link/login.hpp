#pragma once
// The PC's introduction on a fresh link: the login record (0x00, 165 bytes), which names the app and
// the PC, and the hello of the KJ extension (0x40, 39 bytes), which announces the features this PC
// offers. Nothing of the phone is awaited here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zq/link/frames.hpp"
#include "zq/link/noise_stream.hpp"

namespace quorblend::zq::link {

inline constexpr std::string_view kAppName = "Quorblend";
inline constexpr std::size_t kLoginRecordLen = 165;
inline constexpr std::size_t kHelloRecordLen = 39;
inline constexpr std::uint32_t kLoginWord = 0x00020006;

inline constexpr std::uint32_t kCapsAlways = 0x1CF;    // haptics, latency, pointer, keyboard, quality, encoder, clipboard
inline constexpr std::uint32_t kCapPhonePad = 0x10;    // the phone's pad can be presented on this PC
inline constexpr std::uint32_t kCapPhoneMic = 0x200;   // the phone's microphone can be heard on this PC

// What the hello asks of the rest of the app: the virtual pad bus (can the PC present a pad?), the
// virtual audio cable (the friendly name of its capture end, when there is one) and the outbox of text
// records for the phone (the app's outbox, which the runtime hands in). An empty function counts as
// "no driver", "no cable" and "nowhere to queue".
struct HelloServices {
  std::function<bool()> pad_bus_available;
  std::function<std::optional<std::string>()> find_virtual_audio_cable;
  std::function<void(std::string_view)> queue_text_for_phone;
};

// The two 64-byte texts are cut to at most 63 bytes on a character boundary.
Bytes build_login_record(std::string_view app_name, std::string_view pc_name);
std::uint32_t hello_capabilities(const HelloServices& services);
Bytes build_kj_hello(const HelloServices& services);

// "extensión KJ: saludo 0x40 enviado tras el login (v1, capacidades 0x1cf: ...)"
std::string hello_log_line(std::uint32_t capabilities);

// Sends the login and the hello over the halves, logs the announcement, queues "mic.available=" (and
// "mic.device=") for the phone, and gives the ready link with its sequence counter at 1.
asio::awaitable<IoResult<PhoneLink>> send_login_and_hello(std::unique_ptr<AsyncLinkReader> reader,
                                                          std::unique_ptr<AsyncLinkWriter> writer,
                                                          std::string_view app_name, std::string_view pc_name,
                                                          const HelloServices& services);

}  // namespace quorblend::zq::link
