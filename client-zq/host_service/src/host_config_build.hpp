#pragma once
// How the host start fills `HostConfig`: fixed defaults, what it found on the machine (the adapters,
// the encoder probe, Steam, the virtual pad bus) and the owner's host_* settings of config.ini.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <vector>

#include "stream_encode/probe.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_config.hpp"
#include "zq/core/config.hpp"

namespace quorblend::host {

// What the encoder probe found (run at each host start on the blocking pool).
using encode::EncoderProbeReport;

struct HostConfigInputs {
  zq::UserConfig user;
  std::optional<std::string> computer_name;  // COMPUTERNAME
  IpAddress local_ip = boost::asio::ip::address_v4::loopback();
  AdapterList adapters;                      // both address families; empty when the list failed
  std::string desktop_title;                 // the page's text for "host.apps.desktop"
  std::filesystem::path host_data_dir;
  std::optional<EncoderProbeReport> probe;   // none: the probe did not finish
  bool steam_found = false;
  bool pad_bus_available = false;
};

HostConfig derive_host_config(const HostConfigInputs& inputs);

// The probe line (only when the probe finished) and the HDR line, each beginning "host de streaming: ",
// in the order they are logged.
std::vector<std::string> encoder_probe_log_lines(const std::optional<EncoderProbeReport>& probe, bool host_hdr);

}  // namespace quorblend::host
