#pragma once
// How the host start fills `HostConfig`: fixed defaults, what it found on the machine (the adapters,
// the encoder probe, Steam, the virtual pad bus) and the owner's host_* settings of config.ini.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "stream_host/host_addresses.hpp"
#include "stream_host/host_config.hpp"
#include "zq/config.hpp"

namespace quorblend::host {

// What the encoder probe found.
struct EncoderProbeReport {
  enum class TenBit : std::uint8_t { Works, NoHevc, Failed };
  std::optional<BackendKind> backend;  // none: no encoder opened
  std::string open_error;              // why none opened
  bool h264 = false;
  bool hevc = false;
  bool av1 = false;
  bool h264_ref_invalidation = false;
  bool hevc_ref_invalidation = false;
  bool av1_ref_invalidation = false;
  TenBit hevc_main10 = TenBit::Failed;
  std::string hevc_main10_error;
  TenBit av1_ten_bit = TenBit::Failed;
  std::string av1_ten_bit_error;
};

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

}  // namespace quorblend::host
