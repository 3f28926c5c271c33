#pragma once
// A lossy link for the datagrams a UDP port sends, made by the kernel: nftables rules drop them on their
// way into the receiving end of loopback (dropped on the way out, the sender's call would fail with
// EPERM, which a real link never does). A share at random (`numgen random`), or bursts of datagrams in a
// row (`numgen inc`: the first `length` of every `every` datagrams).
//
// Only inside a network namespace of the caller's own (`unshare -rn`: the loopback interface alone):
// anywhere else the rules would touch the machine's own firewall, and nothing is done.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorblend::host::test {

class PortLoss {
 public:
  // The caller's network namespace holds no interface but loopback.
  static bool private_namespace() {
    // /proc/self/net is the caller's namespace (/sys/class/net would be the one /sys was mounted in).
    std::FILE* dev = std::fopen("/proc/self/net/dev", "r");
    if (!dev) return false;
    bool only_loopback = true;
    char line[512];
    for (int n = 0; std::fgets(line, sizeof line, dev); ++n) {
      if (n < 2) continue;  // the two heading lines
      const std::string text(line);
      const auto colon = text.find(':');
      const auto name = text.find_first_not_of(' ');
      if (colon != std::string::npos && text.substr(name, colon - name) != "lo") only_loopback = false;
    }
    std::fclose(dev);
    return only_loopback;
  }
  // A new namespace's loopback starts down. It also carries a run of equal datagrams sent with UDP
  // segmentation offload as one packet as far as the receiving socket, so the input hook would drop a
  // whole paced chunk at once; with the offload off the kernel cuts the run before loopback, as a
  // network card does before the wire, and every datagram meets the rules by itself.
  static bool bring_up_loopback() {
    return std::system("ip link set lo up") == 0 && std::system("ethtool -K lo tx-udp-segmentation off") == 0;
  }

  explicit PortLoss(std::uint16_t port) : port_(port) {
    ready_ = private_namespace() && bring_up_loopback() &&
             run("add table inet qb_loss\n"
                 "add chain inet qb_loss in { type filter hook input priority 0; policy accept; }\n");
  }
  ~PortLoss() {
    if (ready_) (void)run("delete table inet qb_loss\n");
  }
  PortLoss(const PortLoss&) = delete;
  PortLoss& operator=(const PortLoss&) = delete;

  bool ready() const { return ready_; }

  // Replaces the rules in force; 0 percent with no bursts lets everything through.
  bool set(unsigned random_percent, unsigned burst_length = 0, unsigned burst_every = 0) {
    if (!ready_) return false;
    std::string rules = "flush chain inet qb_loss in\n";
    const std::string match = "add rule inet qb_loss in udp sport " + std::to_string(port_);
    if (burst_length > 0 && burst_every > burst_length) {
      rules += match + " numgen inc mod " + std::to_string(burst_every) + " < " + std::to_string(burst_length) +
               " counter drop\n";
    }
    if (random_percent > 0) {
      rules += match + " numgen random mod 100 < " + std::to_string(random_percent) + " counter drop\n";
    }
    const Counts before = read_counts();
    dropped_before_ += before.packets;
    dropped_bytes_before_ += before.bytes;
    return run(rules);
  }

  // Datagrams the rules dropped since this link was made, and their bytes (IP and UDP headers too).
  std::uint64_t dropped() const { return dropped_before_ + read_counts().packets; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_before_ + read_counts().bytes; }

 private:
  struct Counts {
    std::uint64_t packets = 0, bytes = 0;
  };
  static bool run(const std::string& rules) {
    FILE* nft = popen("nft -f - 2>&1", "w");
    if (!nft) return false;
    std::fputs(rules.c_str(), nft);
    return pclose(nft) == 0;
  }
  // The sums of the counters of the rules in force.
  static Counts read_counts() {
    Counts sum;
    FILE* nft = popen("nft list chain inet qb_loss in 2>/dev/null", "r");
    if (!nft) return sum;
    char line[512];
    while (std::fgets(line, sizeof line, nft)) {
      const std::string text(line);
      const auto at = text.find("counter packets ");
      if (at == std::string::npos) continue;
      char* end = nullptr;
      sum.packets += std::strtoull(text.c_str() + at + 16, &end, 10);
      if (const char* bytes = std::strstr(end, "bytes ")) sum.bytes += std::strtoull(bytes + 6, nullptr, 10);
    }
    pclose(nft);
    return sum;
  }

  std::uint16_t port_;
  bool ready_ = false;
  std::uint64_t dropped_before_ = 0, dropped_bytes_before_ = 0;
};

}  // namespace quorblend::host::test
