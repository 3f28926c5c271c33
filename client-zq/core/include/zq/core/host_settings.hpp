#pragma once
// The host-setting rules config.ini and the page share live in platform, so the streaming host judges a
// value by the same rule; the app keeps its names.

#include "platform/host_settings.hpp"

namespace quorblend::zq {

using platform::Choice;
using platform::debug_text;
using platform::format_ipv6_text;
using platform::format_rendezvous_setting;
using platform::kDefaultRendezvousPort;
using platform::normalize_public_address;
using platform::parse_ipv4_text;
using platform::parse_ipv6_text;
using platform::parse_rendezvous_setting;

}  // namespace quorblend::zq
