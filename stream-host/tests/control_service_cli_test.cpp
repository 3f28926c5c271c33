// The control service on loopback against outside tools: curl, openssl s_client and a pairing client
// written in Python with python3-cryptography. Each tool run is bounded by `timeout`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sstream>

#include "platform/sim/control.hpp"
#include "stream_host/state/host_identity.hpp"
#include "stream_host/state/paired_verifier.hpp"
#include "support/nvhttp_test_host.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An exit code of -1 means the command could not be started or did not exit normally, so it never
// passes for a real exit status.
struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs the command through the shell and blocks until its output ends. Error text is merged into
// the output so that a failed check can print it. In a pipeline the exit code is that of the last
// command.
RunResult run(const std::string& command) {
  RunResult r;
  FILE* pipe = ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  // The value from pclose is a wait status and not an exit code, so it has to be unpacked first.
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Binary mode keeps the line ends as given. The temporary stream closes the file at the end of the
// statement, so a tool started next sees all of it.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Serves real HTTP and HTTPS listeners on loopback and answers PIN requests from a thread of its
// own. Identity 1 is paired and trusted; identity 2 is only written to disk, so the host does not
// know it.
class Tools : public ::testing::Test {
 protected:
  Tools() {
    // Set before the service is made, since the options are handed over on the next line.
    h_.options.pin_wait = 30s;
    auto service = std::make_shared<ControlService>(make_control_service_host(h_.shared, h_.options));
    auto verifier = std::make_shared<const PairedVerifier>(h_.shared, default_signature_algorithms());
    auto tls = build_tls_config(h_.shared->identity, verifier);
    EXPECT_TRUE(tls) << tls.error();
    const auto ex = io_.io().get_executor();
    for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
      // Port 0 lets the system pick a free port, so parallel runs do not collide.
      auto plain = bind_control_listener(ex, address, 0);
      auto secure = bind_control_listener(ex, address, 0);
      if (!plain || !secure) continue;  // a machine without IPv6 serves IPv4 alone
      ports_.push_back({address.is_v6(), plain->local_endpoint().port(), secure->local_endpoint().port()});
      asio::co_spawn(io_.io(), accept_http(std::move(*plain), service), asio::detached);
      asio::co_spawn(io_.io(), accept_https(std::move(*secure), service, *tls), asio::detached);
    }
    // The page's part: whoever asks for a PIN gets this one.
    pin_thread_ = std::thread([this] {
      // The thread polls and never blocks on the channel, so it sees the stop flag within about 5
      // ms.
      while (!stop_) {
        if (auto asked = h_.pin_requests->try_receive()) {
          // Sending consumes the reply, hence the move.
          if (asked->reply) std::move(*asked->reply).send(pin_);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    h_.pair("trusted-phone", qbtest::test_identity(1), true);
    write_file(dir_ / "paired.pem", qbtest::test_identity(1).cert_pem);
    write_file(dir_ / "paired.key", qbtest::test_identity(1).key_pem);
    write_file(dir_ / "stranger.pem", qbtest::test_identity(2).cert_pem);
    write_file(dir_ / "stranger.key", qbtest::test_identity(2).key_pem);
  }
  ~Tools() override {
    // The flag goes up before the join, or the join would never return. Destroying a thread that
    // is still joinable would end the whole test program.
    stop_ = true;
    pin_thread_.join();
  }

  struct Ports {
    bool v6;
    std::uint16_t http;
    std::uint16_t https;
  };
  // An IPv6 address in a URL needs brackets, and curl gets -g so that it does not read them as a
  // pattern.
  std::string host_of(const Ports& p) const { return p.v6 ? "[::1]" : "127.0.0.1"; }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  qbtest::NvhttpHost h_;
  qbtest::IoThreads io_;
  qbtest::TempDir dir_;
  std::vector<Ports> ports_;
  // Declared before the flag and the PIN it reads, but started only in the constructor body, when
  // both exist, and joined in the destructor body, before either is destroyed.
  std::thread pin_thread_;
  std::atomic<bool> stop_{false};
  std::string pin_ = "1234";
};

TEST_F(Tools, curl_sees_the_envelope_and_the_certificate_rule) {
  ASSERT_FALSE(ports_.empty());
  for (const Ports& p : ports_) {
    const std::string http = "http://" + host_of(p) + ":" + std::to_string(p.http);
    const auto missing = run("curl -sS -g -i " + http + "/no-such-route");
    // The HTTP status stays 200 for an unknown route; the 404 is carried in the XML root.
    EXPECT_NE(missing.output.find("HTTP/1.1 200 OK"), std::string::npos) << missing.output;
    EXPECT_NE(missing.output.find("<root status_code=\"404\" status_message=\"Not Found\"></root>"), std::string::npos);
    // The exit code here is xmllint's, so the check is that the body is well-formed XML.
    EXPECT_EQ(run("curl -sS -g " + http + "/no-such-route | xmllint --noout -").exit_code, 0);
    const auto launch = run("curl -sS -g '" + http + "/launch?appid=1&mode=1920x1080x60'");
    // Plain HTTP carries no client certificate, so a launch is answered with 401 inside the
    // envelope.
    EXPECT_NE(launch.output.find("status_code=\"401\""), std::string::npos) << launch.output;
    const std::string https = "https://" + host_of(p) + ":" + std::to_string(p.https);
    // With -k curl accepts the host's self-signed certificate. Nothing was paired under the
    // uniqueid x, so the paired status has to come from the client certificate.
    const auto info = run("curl -sS -g -k --cert " + path("paired.pem") + " --key " + path("paired.key") + " '" +
                          https + "/serverinfo?uniqueid=x'");
    EXPECT_NE(info.output.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("<QbTrusted>1</QbTrusted>"), std::string::npos);
    EXPECT_NE(run("curl -sS -g -k " + https + "/serverinfo").exit_code, 0) << "no certificate, no handshake";
  }
}

TEST_F(Tools, openssl_s_client_with_a_paired_and_an_unpaired_certificate) {
  ASSERT_FALSE(ports_.empty());
  const Ports& p = ports_.front();
  // Without -ign_eof the client would quit when printf closes its input, possibly before the
  // answer arrives.
  const std::string connect = "openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(p.https);
  // The doubled backslashes leave \r\n for printf to turn into CR LF.
  const std::string request = "printf 'GET /serverinfo HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | ";
  const auto ok = run(request + connect + " -cert " + path("paired.pem") + " -key " + path("paired.key"));
  EXPECT_NE(ok.output.find("HTTP/1.1 200 OK"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("<PairStatus>1</PairStatus>"), std::string::npos);
  // Throws away the events of the accepted connection, so the counts below cover the refused one
  // alone.
  h_.events();

  const auto refused = run(request + connect + " -cert " + path("stranger.pem") + " -key " + path("stranger.key"));
  // The stranger gets no HTTP answer at all, not even an error envelope: the connection fails in
  // the handshake.
  EXPECT_EQ(refused.output.find("HTTP/1.1"), std::string::npos) << refused.output;
  // The host may record its events slightly after the tool has exited.
  std::this_thread::sleep_for(100ms);
  int rejected = 0, tls_failed = 0;
  for (const auto& e : h_.events()) {
    if (const auto* r = std::get_if<host_event::CertRejected>(&e)) {
      ++rejected;
      // The event carries both sides of the comparison: the stranger's certificate and the list of
      // paired ones, which holds identity 1 alone.
      EXPECT_EQ(r->presented_fingerprint, short_fingerprint(qbtest::test_identity(2).cert_der));
      EXPECT_EQ(r->stored_fingerprints, std::vector<std::string>{short_fingerprint(qbtest::test_identity(1).cert_der)});
    }
    if (std::holds_alternative<host_event::TlsFailed>(e)) ++tls_failed;
  }
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(tls_failed, 1);
}

// Keeps the lines that start with a brace and drops the rest, such as warnings merged in from the
// error stream. For example "{a}\nwarn\n{b}" gives {a} and {b}; the last line needs no line end.
std::vector<std::string> json_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t end = output.find('\n', pos);
    const std::string line = output.substr(pos, end - pos);
    if (line.starts_with("{")) lines.push_back(line);
    // Has to come before the step forward: npos + 1 wraps to 0 and the loop would start over for
    // ever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

TEST_F(Tools, a_python_client_pairs_with_the_pin_the_owner_typed) {
  ASSERT_FALSE(ports_.empty());
  const Ports& p = ports_.front();
  const std::string client = "/usr/bin/python3 " QB_TEST_TOOLS "/gs_pair_client.py --http-port " +
                             std::to_string(p.http) + " --https-port " + std::to_string(p.https) + " --workdir " +
                             dir_.path().string();
  // 1234 is the PIN the fixture's thread answers with, so both sides derive the same key.
  const auto good = run(client + " --pin 1234 --uniqueid PYCLIENT0001");
  EXPECT_EQ(good.exit_code, 0) << good.output;
  const auto lines = json_lines(good.output);
  // One JSON line per step. The fourth holds the client's check of the host's proof, the fifth the
  // final pairing request over HTTPS.
  ASSERT_EQ(lines.size(), 5u) << good.output;
  EXPECT_NE(lines[3].find("\"host_signature_ok\": true, \"host_hash_ok\": true"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("\"step\": \"https-pair\", \"http\": 200, \"status_code\": 200"), std::string::npos);
  EXPECT_NE(lines[4].find("\"paired\": \"1\""), std::string::npos);
  // Looks at the host's own state too, so the client's word is not the only evidence.
  EXPECT_TRUE(is_client_paired(*h_.shared, "PYCLIENT0001"));

  const auto wrong = run(client + " --pin 9999 --uniqueid PYCLIENT0002");
  EXPECT_EQ(wrong.exit_code, 2) << wrong.output;
  const auto wrong_lines = json_lines(wrong.output);
  // A wrong PIN stops the client at the fourth step, so there is no HTTPS line and nothing is
  // stored.
  ASSERT_EQ(wrong_lines.size(), 4u) << wrong.output;
  EXPECT_NE(wrong_lines[3].find("\"status_code\": 401, \"status_message\": \"Incorrect PIN\""), std::string::npos)
      << wrong_lines[3];
  EXPECT_FALSE(is_client_paired(*h_.shared, "PYCLIENT0002"));
}

// The certificate a first start writes, as openssl sees it.
TEST(HostCertificateTools, openssl_reads_exactly_the_fixed_fields) {
  qbtest::TempDir dir;
  // This setting is global to the simulated platform. It is cleared right after the load so that
  // later tests do not inherit a path into a deleted directory.
  platform::sim::set_user_key_file(dir / "usuario.key");
  // The directory is new, so loading has to create the identity and write the certificate.
  auto loaded = load_host_identity(dir.path() / "host");
  platform::sim::set_user_key_file(std::nullopt);
  ASSERT_TRUE(loaded);
  const std::string cert = (dir.path() / "host" / "host-cert.pem").string();
  const auto text = run("openssl x509 -noout -text -in " + cert);
  ASSERT_EQ(text.exit_code, 0) << text.output;
  for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                               "Issuer: CN = Quorblend Gamestream Host", "Subject: CN = Quorblend Gamestream Host",
                               "Not Before: Jan  1 00:00:00 2026 GMT", "Not After : Jan  1 00:00:00 2046 GMT",
                               "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)"}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions";
  const auto asn1 = run("openssl asn1parse -in " + cert);
  EXPECT_NE(asn1.output.find("UTF8STRING        :Quorblend Gamestream Host"), std::string::npos) << asn1.output;
  // UTCTIME has a two-digit year; values below 50 mean 20xx, so 26 and 46 are 2026 and 2046.
  EXPECT_NE(asn1.output.find("UTCTIME           :260101000000Z"), std::string::npos);
  EXPECT_NE(asn1.output.find("UTCTIME           :460101000000Z"), std::string::npos);
  // openssl does not normally check the signature of a self-signed root it was told to accept;
  // -check_ss_sig makes it do so.
  const auto verify = run("openssl verify -check_ss_sig -CAfile " + cert + " " + cert);
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;
  // Counts the CR characters and then the line feeds. The starting values 0 and -1 differ, so
  // empty output fails the comparison.
  const auto lines = run("tr -cd '\\r' < " + cert + " | wc -c; wc -l < " + cert);
  std::istringstream counts(lines.output);
  int crlf = 0, all = -1;
  counts >> crlf >> all;
  EXPECT_EQ(crlf, all) << "every line ends in CR LF: " << lines.output;
  EXPECT_GT(all, 2);
  const auto serial = run("openssl x509 -noout -serial -in " + cert);
  ASSERT_TRUE(serial.output.starts_with("serial=")) << serial.output;
  // The 8 characters taken off are "serial=" and the line end. 32 hex digits are 16 bytes.
  EXPECT_LE(serial.output.size() - 8, 32u) << "at most 16 bytes";
}

}  // namespace
}  // namespace quorblend::host
