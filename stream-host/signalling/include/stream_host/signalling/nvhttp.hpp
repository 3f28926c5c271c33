#pragma once
// The control service's routes: the router and the handlers it calls, over the shared host record.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "stream_host/signalling/control_service.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/signalling/http_request.hpp"
#include "core/local_clock.hpp"
#include "stream_host/signalling/nv_reply.hpp"
#include "stream_host/state/parental_store.hpp"
#include "stream_host/state/paired_verifier.hpp"
#include "stream_host/state/pc_commands.hpp"

namespace quorblend::host {

struct HostShared;
struct LaunchRequest;

using Certificate = std::optional<std::vector<std::uint8_t>>;

// Clocks and waits of the routes; tests shorten the waits and drive the clocks.
struct NvhttpOptions {
  const platform::SteadyClock* steady = &platform::system_steady_clock();
  std::chrono::milliseconds pin_wait{120'000};
  std::chrono::milliseconds approval_wait{120'000};
  std::chrono::seconds pairing_state_age{120};
  // A phone exchange whose device has not come for the owner's answer (its clientchallenge) within
  // this long no longer holds the waiting place.
  std::chrono::milliseconds phone_challenge_wait{5'000};
  // How long a launch answer waits to hear that the app started; past it the answer says the launch
  // went through, and a later failure ends the session instead.
  std::chrono::milliseconds launch_start_wait{10'000};
  std::function<LocalNow()> local_now = local_clock_now;
};

// Routes one request: the certificate is present only for a paired HTTPS client.
boost::asio::awaitable<NvReply> route_nvhttp_request(Certificate certificate, std::shared_ptr<HostShared> shared,
                                                     const HttpRequest& request, const NvhttpOptions& options = {});

// (client key, device name) of the paired client with this certificate, trust aside.
std::optional<std::pair<std::string, std::string>> find_paired_client_by_cert(HostShared& shared,
                                                                               const Certificate& certificate);

// 1 to 128 bytes of printable ASCII; the routes refuse any other uniqueid with 400.
bool is_acceptable_uniqueid(std::string_view uniqueid);
// A paired-client key as routes receive it: a uniqueid, or one with its certificate's mark after it.
bool is_acceptable_client_key(std::string_view key);

// The /pair steps that wait for the owner: the PIN of a GameStream client, the let-in of a phone.
bool pairing_waits_for_owner(const HttpRequest& request);
// Ends the pairing exchange that this request's caller opened for its uniqueid: its client is gone.
void abandon_pairing(HostShared& shared, const HttpRequest& request);

// --- Handlers ---
NvReply serverinfo_reply(HostShared& shared, const HttpRequest& request, Certificate certificate);
boost::asio::awaitable<NvReply> handle_pair(std::shared_ptr<HostShared> shared, const HttpRequest& request,
                                            const NvhttpOptions& options);
NvReply decide_pending_pairing(HostShared& shared, const HttpRequest& request, const Certificate& certificate);
NvReply cancel_running_app(HostShared& shared);
NvReply unpair_route(HostShared& shared, const HttpRequest& request, const Certificate& certificate);
NvReply pending_route(HostShared& shared, const Certificate& certificate);
// Answers once the session runtime has tried the app's start (within `launch_start_wait`): an app that
// could not start is refused with the reason, not announced as a session.
boost::asio::awaitable<NvReply> launch_handler(HostShared& shared, const HttpRequest& request, bool resume,
                                               const Certificate& certificate, const NvhttpOptions& options = {});
NvReply write_app_list(HostShared& shared, const Certificate& certificate);
NvReply app_asset_handler(HostShared& shared, const std::map<std::string, std::string>& query);
NvReply parental_routes(HostShared& shared, const HttpRequest& request, const Certificate& certificate,
                        const NvhttpOptions& options = {});
NvReply parental_ask_route(HostShared& shared, const HttpRequest& request, const Certificate& certificate);

// `<cmd id="I" name="L"/>`: the id as stored, the label escaped.
std::string format_command_element(const std::unordered_map<BuiltinCommand, std::string>& labels,
                                   const PcCommand& command);

// --- Readers and rules the handlers share (tables of cases in the tests) ---
std::optional<std::uint32_t> parse_u32_text(std::string_view text);
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
// sessionMin / dayMin: a number, above 1440 stored as 1440.
std::optional<std::uint32_t> query_minutes(std::string_view text);
std::optional<std::uint16_t> parse_clock_time(std::string_view text);
std::optional<Slot> parse_time_window(std::string_view text);
std::optional<std::vector<Slot>> parse_time_windows(std::string_view text);
std::optional<std::vector<std::uint32_t>> parse_app_ids(std::string_view text);
std::optional<InputScope> parse_input_scope(std::string_view text);

enum class ParentalBlockKind { OutsideWindow, NoTimeToday, AppNotAllowed };
struct ParentalBlock {
  ParentalBlockKind kind;
  std::uint64_t next = 0;  // Unix seconds; 0 when none
};
std::string_view parental_block_reason(ParentalBlockKind kind);
std::optional<ParentalBlock> decide_parental_block(const Profile& profile, const LocalNow& now,
                                                   std::uint64_t seconds_used_today, std::uint64_t extension_left,
                                                   std::uint32_t app_id);
std::optional<std::uint64_t> next_window_start(const std::vector<Slot>& windows, const LocalNow& at);

// One "profile" element of the parental list.
std::string write_parental_profiles(HostShared& shared, std::string_view client_key, std::string_view fallback_name,
                                    const Profile& profile, const LocalNow& now);

// One empty "display" element; `current` is 1 when the entry's id is the given one.
std::string write_display_element(const std::optional<std::string>& current_id, const DisplayEntry& entry);
// The "quorbid" query value trimmed, when 8-128 bytes of printable ASCII other than space; else empty.
std::string device_id_from_query(const std::map<std::string, std::string>& query);

// The cleaned device name of a pairing request: controls become spaces, runs of white space one
// space, "client" when nothing is left, at most 48 characters.
std::string clean_device_name(std::string_view raw);

// The control service's host side over the shared record: relay mapping, the paired-store check,
// the router and the host events.
std::shared_ptr<ControlServiceHost> make_control_service_host(std::shared_ptr<HostShared> shared,
                                                              NvhttpOptions options = {});

// The TLS configuration with the paired-client verifier as its client-certificate check.
std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(
    const HostIdentity& identity, std::shared_ptr<const PairedVerifier> verifier);

}  // namespace quorblend::host
