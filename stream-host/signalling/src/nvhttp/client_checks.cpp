// The checks of a request's client that every route shares: the uniqueid and client key texts, and the
// paired client a certificate belongs to.
#include <algorithm>

#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"

namespace quorblend::host {

bool is_acceptable_uniqueid(std::string_view uniqueid) {
  if (uniqueid.empty() || uniqueid.size() > 128) return false;
  for (char c : uniqueid) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool is_acceptable_client_key(std::string_view key) {
  // The uniqueid's 128, "#", the 16-digit fingerprint and a count.
  if (key.empty() || key.size() > 160) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<std::pair<std::string, std::string>> find_paired_client_by_cert(HostShared& shared,
                                                                               const Certificate& certificate) {
  if (!certificate) return std::nullopt;
  const std::string hex = encode_hex_upper(*certificate);
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return std::nullopt;
  for (const auto& [uniqueid, client] : clients->by_unique_id) {
    if (client.cert_der_hex == hex) return std::pair{uniqueid, client.device_name};
  }
  return std::nullopt;
}

}  // namespace quorblend::host
