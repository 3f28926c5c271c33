#pragma once
// Reach from outside the home: the host keeps one TCP connection to a meeting point, registers there,
// answers knocks, relays TCP channels to its own HTTP, HTTPS and RTSP services and punches UDP holes
// towards the calling device.
//
// Everything on that connection is one JSON object per line, tagged by "t". The meeting point is
// untrusted input: lines, candidates, knocks and relayed channels are all capped here.
//
// The connection is plain TCP, as the meeting point speaks it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.hpp"
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "stream_host/state/host_config.hpp"

namespace quorblend::host {

struct HostShared;

// ---- Messages -------------------------------------------------------------------------------------

// One address of a party, for hole punching.
struct Candidate {
  std::string kind;  // "local" or "public" from the host; shown only
  std::string ip;    // dotted IPv4 or IPv6 text
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The host's six service ports under "ports" of the register message.
struct HostPorts {
  std::uint16_t http = 0;
  std::uint16_t https = 0;
  std::uint16_t rtsp = 0;
  std::uint16_t video = 0;
  std::uint16_t control = 0;
  std::uint16_t audio = 0;
  friend bool operator==(const HostPorts&, const HostPorts&) = default;
};

namespace from_server {
struct Registered {
  std::string public_address;  // "public"
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct Beat {
  friend bool operator==(const Beat&, const Beat&) = default;
};
struct Knock {
  std::string token;
  std::string name;
  std::string ident;
  std::vector<Candidate> candidates;
  friend bool operator==(const Knock&, const Knock&) = default;
};
struct Open {
  std::string token;
  std::uint32_t ch = 0;
  std::uint16_t port = 0;
  std::string from;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Data {
  std::string token;
  std::uint32_t ch = 0;
  std::string b64;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Close {
  std::string token;
  std::uint32_t ch = 0;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Error {
  std::string why;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Replaced {
  friend bool operator==(const Replaced&, const Replaced&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace from_server

using FromServer = std::variant<from_server::Registered, from_server::Beat, from_server::Knock, from_server::Open,
                                from_server::Data, from_server::Close, from_server::Error, from_server::Replaced,
                                from_server::Unknown>;

namespace to_server {
struct Register {
  std::string host;   // the unique id, as serverinfo gives it
  std::string ident;  // `host_ident` of the certificate
  std::string local;  // the home-network address text
  HostPorts ports;
  std::string version;
  friend bool operator==(const Register&, const Register&) = default;
};
struct Beat {
  friend bool operator==(const Beat&, const Beat&) = default;
};
struct Answer {
  std::string token;
  bool accept = false;
  std::string ident;
  std::vector<Candidate> candidates;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Data {
  std::string token;
  std::uint32_t ch = 0;
  std::string b64;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Close {
  std::string token;
  std::uint32_t ch = 0;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace to_server

using ToServer = std::variant<to_server::Register, to_server::Beat, to_server::Answer, to_server::Data,
                              to_server::Close>;

// One received line (already cut, trimmed and known to be UTF-8). Nothing when it is no message the
// host accepts: the caller drops it without a trace.
std::optional<FromServer> read_from_server(std::string_view line);

// The compact JSON object followed by one line feed.
std::string write_to_server(const ToServer& message);

// Standard base64 with "=" padding, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// The lenient reading of a "b64" member: "=" and blanks anywhere are skipped, a trailing group of one
// to three characters still gives bytes. Nothing when any other character appears.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// A candidate as the log shows it: "local 192.168.1.20:7581,7582,7583"; a list joined by " · ".
std::string candidate_text(const Candidate& candidate);
std::string candidates_text(const std::vector<Candidate>& candidates);

// ---- Line framing ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxRendezvousLineBytes = 64 * 1024;

// Cuts received bytes into lines. A line longer than the cap (its line feed not counted) ends the
// connection; so does a line that is not UTF-8.
class LineFramer {
 public:
  enum class Fault { None, TooLong, NotUtf8 };

  explicit LineFramer(std::size_t max_line_bytes = kMaxRendezvousLineBytes) : max_(max_line_bytes) {}

  // Adds bytes; complete lines (without line feed, one carriage return before it and white space at
  // both ends) are appended to `lines`. After a fault nothing more is taken.
  Fault push(std::string_view bytes, std::vector<std::string>& lines);

 private:
  std::size_t max_;
  std::string partial_;
  Fault fault_ = Fault::None;
};

// ---- Endpoint and identity ------------------------------------------------------------------------

struct RendezvousEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const RendezvousEndpoint&, const RendezvousEndpoint&) = default;
};

// The maker's meeting point.
inline constexpr std::string_view kDefaultRendezvousHost = "encuentro.quorblend.net";

// QUORBLEND_RENDEZVOUS when it names an own meeting point; else an own meeting point of the settings;
// else the maker's. Reads the environment on every call.
RendezvousEndpoint rendezvous_endpoint(const HostConfig& config);

// The first 8 bytes of the SHA-256 of the certificate's DER, as 16 lower-case hexadecimal digits.
std::string host_ident(std::span<const std::uint8_t> cert_der);

// ---- The meeting-point task -----------------------------------------------------------------------

// What the task reports; each value is one log line.
struct RendezvousStatus {
  enum class Kind { Disabled, Connecting, Ready, Retrying, Note };
  Kind kind = Kind::Note;
  std::string text;  // Ready: the public address; Retrying: the reason; Note: the line
};
std::string rendezvous_status_line(const RendezvousStatus& status);
void report_rendezvous_status(const RendezvousStatus& status);

// The caps on what the meeting point can make the host do.
struct RendezvousLimits {
  std::size_t max_candidates = 8;                      // per knock; the rest are not punched at
  std::size_t max_punch_packets_per_knock = 240;       // probes of one knock, all sockets and bursts
  std::size_t max_punching_knocks = 2;                 // knocks punched for at once; beyond: answered only
  std::size_t max_knocks_per_window = 10;              // knocks beyond are dropped with a log line
  std::chrono::milliseconds knock_window{60'000};
  std::size_t max_channels = 16;                       // open relayed channels at once
  std::size_t max_channel_queue_bytes = 1024 * 1024;   // towards the local service; beyond: closed
  std::size_t pump_credits = 16;                       // 16 KiB reads waiting at the meeting point
};

// The timings a test shortens; the host's own are the defaults.
struct RendezvousTimings {
  std::chrono::milliseconds first_backoff{5'000};
  std::chrono::milliseconds max_backoff{300'000};
  std::chrono::milliseconds connect_limit{10'000};  // measured on `clock`
  // The clock the connect limit is measured on (tests hand in a ManualSteadyClock).
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  std::chrono::milliseconds beat_period{30'000};
  std::chrono::milliseconds punch_period{200};
  std::chrono::milliseconds punch_duration{5'000};
};

// The delay after `previous`: doubled, never beyond the cap.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds previous, std::chrono::milliseconds cap);

// The wait before the next connection: the first delay after a connection that registered (a good
// one), else `previous` doubled up to the cap.
std::chrono::milliseconds reconnect_backoff(std::chrono::milliseconds previous, bool registered,
                                            const RendezvousTimings& timings);

struct RendezvousArgs {
  std::shared_ptr<HostShared> shared;
  RendezvousLimits limits;
  RendezvousTimings timings;
};

// Runs until cancelled (the host's stop cancels it), or ends at once with "apagado" when the setting
// is off. Runs on the host's multi-threaded runtime; relayed channels and punching are its own tasks.
boost::asio::awaitable<void> rendezvous_task(RendezvousArgs args);

}  // namespace quorblend::host
