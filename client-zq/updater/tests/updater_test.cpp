// The updater against an HTTPS server of the test's own on loopback, with a certificate from a test CA
// that only this test trusts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/bus/async.hpp"
#include "zq/core/config.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::zq {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- A test CA and a server certificate for "localhost" ----------------------------------------------------
struct Pki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The returned X.509 text is copied out of the BIO before BIO_free, because BIO_get_mem_data hands
// back a pointer into the BIO's own buffer, which dies with it.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The key is written without a cipher or password, so TestServer can load it through
// use_private_key without a password callback.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds and signs one certificate, which the caller must free with X509_free. A null issuer makes
// it self-signed: its own name becomes the issuer name, so issuer_key must then be the same key as
// key.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(cert, 2);
  // The CA gets serial 1 and the server certificate 2, so the two certificates under one issuer
  // name never share a serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid", and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The name is the certificate's own internal object, so adding the entry edits the certificate
  // in place, and nothing has to be set back or freed.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy of the extension, so the lambda still owns ext and frees it.
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add(NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would make the certificate invalid.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Makes a new CA and a server certificate under it with fresh P-256 keys each time, so two calls
// give CAs that do not trust each other's servers. The PEM texts are taken before the OpenSSL
// objects are freed, and the Pki then owns plain strings.
Pki make_pki() {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = make_cert(ca_key, "Quorblend test CA", nullptr, ca_key, true, nullptr);
  X509* server = make_cert(key, "localhost", ca, ca_key, false, "DNS:localhost");
  Pki pki{pem_of(ca), pem_of(server), pem_of(key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// ---- The server ------------------------------------------------------------------------------------------------
struct Reply {
  unsigned status = 200;
  std::string body;
  // Sent as a Location header when not empty; the redirect routes set it together with a 3xx
  // status.
  std::string location;
  // How long serve sleeps between the response head and the body. The client then already knows
  // the Content-Length but receives no bytes.
  std::chrono::milliseconds stall_after_head{0};
};

// A small blocking HTTPS server: one thread accepts, and each connection gets its own thread,
// which answers a single request and closes. The handler therefore runs on connection threads, and
// whatever it shares with the test must be atomic or left alone while a request is running.
class TestServer {
 public:
  using Handler = std::function<Reply(const std::string& target, const std::string& range)>;

  // Binding to port 0 lets the system choose a free port, which is then read back for base(). The
  // accept thread starts last, when the context is loaded and the socket is listening; by the
  // constructor's body the members declared after thread_ exist too.
  TestServer(const Pki& pki, Handler handler) : ctx_(ssl::context::tls_server), handler_(std::move(handler)) {
    ctx_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    ctx_.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    // Set before the connection below, since accept_loop looks at the flag as soon as accept
    // returns. In the other order the loop could take that connection for a client and block in
    // accept again.
    stopping_ = true;
    boost::system::error_code ec;
    // Wakes the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect({asio::ip::address_v4::loopback(), port_}, ec);
    // With the accept thread ended, connections_ can no longer grow while its threads are joined.
    thread_.join();
    std::unique_lock lock(mutex_);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can inspect it while connection threads go on
  // appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Checked before the error, so shutdown ends the loop whatever accept reported; other accept
      // errors are simply retried.
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lock(mutex_);
      // The socket is moved into the thread's lambda, which must be mutable so that it can be
      // moved on into serve.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  // Handles one connection from the handshake to the close. A failed handshake or an unreadable
  // request returns before anything is recorded, so requests() lists just the requests that
  // arrived whole over TLS.
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    const std::string range(req[http::field::range]);
    {
      // The inner scope releases the lock before the handler runs and before any stall, so
      // requests() does not wait for a slow reply. An entry reads "/file", or "/file bytes=70000-"
      // when a Range header came with it.
      std::lock_guard lock(mutex_);
      requests_.push_back(target + (range.empty() ? "" : " " + range));
    }
    const Reply r = handler_(target, range);
    // The head is written by hand, so it can be sent separately from the body and the stall can
    // fall between the two.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(r.body.size()) + "\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (r.stall_after_head.count() > 0) std::this_thread::sleep_for(r.stall_after_head);
    asio::write(stream, asio::buffer(r.body), ec);
    // Sends the TLS close notification, so the client can tell a finished reply from a cut
    // connection.
    stream.shutdown(ec);
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  Handler handler_;
  // Written by the destroying thread and read by the accept thread without the mutex, hence
  // atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards connections_ and requests_.
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_;
};

std::string sha_hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hex_lower(std::span<const std::uint8_t>(d, n));
}

std::string file_text(const std::filesystem::path& p) { return platform::read_file(p).value_or(std::string("<none>")); }

// The installer bytes served at /file with ranges; the offer at /update.
struct Fixture : ::testing::Test {
  // Declared first because members are built in order and ca_file's initializer below needs the
  // folder to exist.
  qbtest::TempDir dir;
  Pki pki = make_pki();
  // 200,003 bytes, with an ending unlike the rest, so a file cut short or joined at the wrong
  // offset differs in length or digest.
  std::string installer = std::string(200'000, 'q') + "fin";
  // Read again for each /update reply, so a test that changes it between calls changes the next
  // offer. The file name in the offer stays the same.
  std::string offer_version = "1.0.7";
  // The test thread changes it while connection threads read it.
  std::atomic<bool> honour_range{true};
  std::unique_ptr<TestServer> server;
  std::filesystem::path ca_file = dir.path() / "ca.pem";

  void SetUp() override {
    (void)platform::replace_file(ca_file, pki.ca_pem);
    server = std::make_unique<TestServer>(pki, [this](const std::string& target, const std::string& range) {
      Reply r;
      if (target.starts_with("/update?")) {
        r.body = offer_json();
      } else if (target == "/file") {
        if (!range.empty() && honour_range) {
          // Skips the six characters of "bytes=" and lets stoull stop at the dash: "bytes=70000-"
          // gives 70000, and the reply carries the remaining 130,003 bytes.
          const auto from = std::stoull(range.substr(6));
          r.status = 206;
          r.body = installer.substr(from);
        } else {
          r.body = installer;
        }
      } else if (target == "/to-http") {
        r.status = 302;
        // The port is looked up when a request arrives; by then the server pointer has been
        // assigned.
        r.location = "http://localhost:" + std::to_string(server->port()) + "/file";
      } else if (target == "/to-file") {
        r.status = 301;
        r.location = "/file";
      } else if (target == "/stall") {
        r.body = installer;
        // Six times the idle limit of 500 ms set below, so the client gives up long before the
        // body comes.
        r.stall_after_head = 3s;
      } else {
        r.status = 404;
      }
      return r;
    });
    auto& s = updater_settings();
    // The settings are shared by the whole process, so they go back to their defaults before this
    // fixture's values are set.
    s = UpdaterSettings{};
    s.service_base = server->base();
    s.https.ca_file = ca_file;
    s.https.idle_timeout = 500ms;
    s.folder = dir.path() / "updates";
  }
  void TearDown() override {
    // Destroying the server joins its threads, whose handler uses this fixture's members, so it
    // happens while those still exist.
    server.reset();
    updater_settings() = UpdaterSettings{};
  }
  std::string offer_json() {
    return "{\"update_available\":true,\"version\":\"" + offer_version + "\",\"filename\":\"QuorblendSetup-1.0.7.exe\",\"url\":\"" +
           server->base() + "/file\",\"sha256\":\"" + platform::ascii_lower(sha_hex(installer)) + "\",\"size\":" +
           std::to_string(installer.size()) + ",\"notes\":\"n\",\"mandatory\":false}";
  }
  // Builds an offer directly, without asking /update; the path picks which of the handler's routes
  // the download meets.
  OfferedUpdate offer(std::string path = "/file") {
    OfferedUpdate o;
    o.version = "1.0.7";
    o.filename = "QuorblendSetup-1.0.7.exe";
    o.url = server->base() + path;
    o.sha256 = sha_hex(installer);
    o.size = installer.size();
    return o;
  }
};

TEST(UpdaterVersions, newer_versions_by_their_numeric_parts) {
  struct Case {
    const char* version;
    bool newer;
  };
  const Case cases[] = {{"1.0.10", true},  {"1.0.6.1", true},  {"1.0.6.0", false}, {"01.0.6", false},
                        {"1.0.7-beta", false}, {"1.0.6-beta", false}, {"v2.0", false}, {"+2", true},
                        {"", false},       {"1.0.5", false},   {"1.1", true},      {"18446744073709551616.9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.version, "1.0.6"), c.newer) << c.version;
}

TEST(UpdaterOffer, replies_read_as_the_service_writes_them) {
  // The result has two layers: an error for a reply that cannot be used, and an empty optional for
  // a good reply without an update. With update_available false the other fields do not matter, so
  // a numeric version is no error on the next line.
  EXPECT_EQ(parse_update_offer("{\"update_available\":false}").value(), std::nullopt);
  EXPECT_EQ(parse_update_offer("{\"update_available\":false,\"version\":7}").value(), std::nullopt);
  EXPECT_FALSE(parse_update_offer("{\"version\":\"2.0\"}"));
  EXPECT_FALSE(parse_update_offer("no es json"));
  const auto incomplete = parse_update_offer("{\"update_available\":true,\"version\":\"2.0\",\"url\":\"https://x/\",\"sha256\":\"AA\"}");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "respuesta de update incompleta");
  const auto empty_version = parse_update_offer(
      "{\"update_available\":true,\"version\":\"\",\"filename\":\"a.exe\",\"url\":\"\",\"sha256\":\"AbC\",\"size\":null,\"mandatory\":null,\"extra\":1}");
  // The first test is for a parsed reply, the second for an offer inside it. An empty version and
  // null size or mandatory still count as complete, unlike the missing filename above.
  ASSERT_TRUE(empty_version && *empty_version);
  EXPECT_EQ((*empty_version)->sha256, "abc");
  EXPECT_EQ((*empty_version)->size, 0u);
  EXPECT_FALSE((*empty_version)->mandatory);
  EXPECT_FALSE(is_newer_version((*empty_version)->version, "1.0.6"));
}

TEST(UpdaterOffer, only_plain_installer_names_are_taken) {
  EXPECT_EQ(installer_file_name("QuorblendSetup-1.0.7.exe"), "QuorblendSetup-1.0.7.exe");
  // The part after the last slash or backslash is judged, so a path in the offer cannot lead out
  // of the update folder.
  EXPECT_EQ(installer_file_name("..\\..\\Windows\\evil.exe"), "evil.exe");
  EXPECT_EQ(installer_file_name("dir/sub/setup_2.exe"), "setup_2.exe");
  for (const char* bad : {"setup.msi", ".exe", "set up.exe", "a&calc.exe", "a%PATH%.exe", "setup.exe ", "x/", "(x).exe", "setup.EXE\"",
                          "ñ.exe"}) {
    EXPECT_EQ(installer_file_name(bad), std::nullopt) << bad;
  }
}

TEST_F(Fixture, check_fetches_the_offer_and_downloads_a_verified_installer) {
  const auto ready = check_and_download("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->offer.version, "1.0.7");
  EXPECT_EQ(ready->path, dir.path() / "updates" / "QuorblendSetup-1.0.7.exe");
  EXPECT_EQ(file_text(ready->path), installer);
  const auto seen = server->requests();
  // One request for the offer and one for the installer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/update?platform=windows&version=1.0.6&install_id=0123456789abcdef0123456789abcdef");
  // A complete file with the right digest is not fetched again.
  ASSERT_TRUE(download_update(offer(), dir.path() / "updates"));
  EXPECT_EQ(server->requests().size(), 2u);
  // Not newer: up to date.
  offer_version = "1.0.6";
  const auto same = check_and_download("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(same);
  // Being up to date also comes back as an error, told apart from real failures by this marker.
  EXPECT_EQ(same.error(), kUpToDateMarker);
}

// The page's check before the updater task's first cycle: the identifier is made on the spot and kept,
// and the service asked is config.ini's update_service (a trailing "/" is not doubled).
TEST_F(Fixture, the_page_check_before_the_first_cycle_makes_the_identifier_and_asks_the_configured_service) {
  // The updater state outlives single tests, so an identifier or ready update left by another one
  // must be cleared for this to count as a first check.
  auto& state = updater_state();
  {
    std::lock_guard lock(state.mutex);
    state.install_id.reset();
    state.ready.reset();
  }
  // SetUp's override would win over the configured service, so it is removed here.
  updater_settings().service_base.reset();
  UserConfig config;
  config.update_service = server->base() + "/";
  ASSERT_TRUE(write_user_config(config));
  auto pool = std::make_shared<BlockingPool>();
  boost::asio::io_context io;
  (void)update_call("/__update?op=check", io.get_executor(), pool);
  // The call only starts the check, and its result arrives through the pool and this io_context.
  // The minute is an upper bound; the loop ends as soon as the update is ready.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
    // Taken after run_for has returned, so work on the io_context is free to lock the state
    // itself.
    std::lock_guard lock(state.mutex);
    ready = state.ready.has_value();
  }
  pool->stop();
  ASSERT_TRUE(ready);
  const std::string id = file_text(dir.path() / "install-id.txt");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const auto seen = server->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "/update?platform=windows&version=" + std::string(platform::program_version()) + "&install_id=" + id);
  EXPECT_EQ(install_identifier(), id);
  std::filesystem::remove(*user_config_path());
  std::lock_guard lock(state.mutex);
  state.install_id.reset();
  state.ready.reset();
}

TEST_F(Fixture, a_partial_file_is_resumed_or_rewritten) {
  const auto folder = dir.path() / "updates";
  std::filesystem::create_directories(folder);
  const auto target = folder / "QuorblendSetup-1.0.7.exe";
  (void)platform::replace_file(target, installer.substr(0, 70'000));
  // The 70,000 bytes on disk are kept and the rest is requested from that offset; the file
  // compared below is the old part and the new part joined.
  auto got = download_update(offer(), folder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(file_text(target), installer);
  EXPECT_EQ(server->requests().back(), "/file bytes=70000-");

  // The server ignores the range: the file is written again from its start.
  honour_range = false;
  (void)platform::replace_file(target, installer.substr(0, 1000));
  got = download_update(offer(), folder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(file_text(target), installer);

  // A wrong digest deletes the file and names both digests.
  OfferedUpdate wrong = offer();
  wrong.sha256 = std::string(64, '0');
  std::filesystem::remove(target);
  got = download_update(wrong, folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "sha256 no coincide: esperado " + wrong.sha256 + ", obtenido " + sha_hex(installer));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Fixture, only_https_with_a_trusted_certificate_for_the_right_name) {
  const auto folder = dir.path() / "updates";
  // A redirect that stays on HTTPS is followed; one to http is refused.
  EXPECT_TRUE(download_update(offer("/to-file"), folder));
  // The finished download has to go: a complete file with the right digest is accepted without a
  // request, and the cases below would then never reach the network.
  std::filesystem::remove_all(folder);
  auto got = download_update(offer("/to-http"), folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("no es https"), std::string::npos) << got.error();
  OfferedUpdate plain = offer();
  plain.url = "http://localhost:" + std::to_string(server->port()) + "/file";
  got = download_update(plain, folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("solo se acepta https"), std::string::npos);
  // The certificate names localhost, not the address.
  OfferedUpdate by_ip = offer();
  by_ip.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/file";
  got = download_update(by_ip, folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("TLS"), std::string::npos) << got.error();
  // A CA the updater does not trust.
  const Pki other = make_pki();
  (void)platform::replace_file(ca_file, other.ca_pem);
  // The replacement CA bears the same name as the real one but has another key, so the refusal
  // comes from the signature and not from a differing name.
  got = download_update(offer(), folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("TLS"), std::string::npos) << got.error();
}

// The trust store is built once the server's name has resolved (on Windows it is a copy of the whole
// system root store): an unreadable trust file is still reported, but a name that resolves to nothing
// fails as such first.
TEST_F(Fixture, the_trust_store_is_read_after_the_name_resolves) {
  const auto folder = dir.path() / "updates";
  std::filesystem::remove(ca_file);
  auto got = download_update(offer(), folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("no se pudo leer el certificado de confianza"), std::string::npos) << got.error();
  OfferedUpdate nowhere = offer();
  // The .invalid domain is reserved and never resolves. The trust file is still missing here, so
  // getting the name error shows which step ran first.
  nowhere.url = "https://quorblend-test.invalid:" + std::to_string(server->port()) + "/file";
  got = download_update(nowhere, folder);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("no se encontró quorblend-test.invalid"), std::string::npos) << got.error();
}

TEST_F(Fixture, a_stalled_server_ends_the_request_at_the_idle_limit) {
  const auto started = std::chrono::steady_clock::now();
  const auto got = download_update(offer("/stall"), dir.path() / "updates");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("tiempo agotado"), std::string::npos) << got.error();
  // Well before the server would go on (3 s); bounded loosely, the machine is shared.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST_F(Fixture, installing_reconfirms_checks_and_starts_the_installer_itself) {
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
  bool signed_ok = true;
  // The replacements capture this test's locals by reference, so the real functions are put back
  // at the end, before those locals go.
  signature_check() = [&](const std::filesystem::path&, std::string_view maker,
                          const std::vector<std::string>&) -> std::expected<void, std::string> {
    EXPECT_EQ(maker, "Quorblend");
    if (signed_ok) return {};
    return std::unexpected(std::string("sin firma"));
  };
  bool start_works = true;
  installer_start() = [&](const std::filesystem::path& p, const std::vector<std::string>& args) {
    started.emplace_back(p, args);
    return start_works;
  };
  auto& state = updater_state();
  const auto make_ready = [&] {
    auto ready = check_and_download("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(ready) << ready.error();
    std::lock_guard lock(state.mutex);
    state.ready = *ready;
    state.install_id = "0123456789abcdef0123456789abcdef";
  };
  // Nothing ready: no request.
  const auto before = server->requests().size();
  // install_update_now returns the reason for a refusal, and nothing at all when the installer was
  // started.
  EXPECT_EQ(install_update_now(), "nada que instalar");
  EXPECT_EQ(server->requests().size(), before);

  make_ready();
  ASSERT_EQ(install_update_now(), std::nullopt);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first.filename(), "QuorblendSetup-1.0.7.exe");
  EXPECT_EQ(started[0].second.front(), "/VERYSILENT");
  EXPECT_EQ(started[0].second.back(), "/LOG=" + platform::path_to_utf8(dir.path() / "updates" / "last-install.log"));
  EXPECT_TRUE(file_text(dir.path() / "updates" / "update-state.json").starts_with("{\"from\":\"1.0.6\",\"to\":\"1.0.7\",\"at\":"));
  // The state file recorded a step from 1.0.6 to 1.0.7, but the running program is still 1.0.6, so
  // the attempt is reported as failed.
  EXPECT_EQ(previous_attempt_line(), "update: un intento de actualización NO subió la versión (sigo en 1.0.6); se reintentará");
  EXPECT_EQ(previous_attempt_line(), std::nullopt);  // read once, then deleted

  // A failed start is a failure, and the update stays ready.
  make_ready();
  start_works = false;
  EXPECT_EQ(install_update_now(), "no se pudo lanzar el instalador");
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.ready);
  }
  // Unsigned or tampered: deleted, not started.
  start_works = true;
  signed_ok = false;
  started.clear();
  // A refused signature gives the same message as a failed start; the empty list and the missing
  // file tell the two apart.
  EXPECT_EQ(install_update_now(), "no se pudo lanzar el instalador");
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates" / "QuorblendSetup-1.0.7.exe"));
  // A session holds the install back.
  signed_ok = true;
  // The refused installer was deleted, so it has to be downloaded again before the next case.
  make_ready();
  host_session_active() = true;
  EXPECT_EQ(install_update_now(), "hay una sesión en marcha");
  host_session_active() = false;
  // The offer withdrawn: discarded.
  offer_version = "1.0.8";
  // Installing asks the service once more. It now offers 1.0.8 while 1.0.7 is the one ready, so
  // the downloaded file is dropped.
  EXPECT_EQ(install_update_now(), "no se pudo lanzar el instalador");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates" / "QuorblendSetup-1.0.7.exe"));
  signature_check() = platform_signature_check;
  installer_start() = platform_installer_start;
  std::lock_guard lock(state.mutex);
  state.ready.reset();
  state.install_id.reset();
}

#ifndef _WIN32
// The pin of a certificate's key, against openssl's own command line on a certificate it made.
TEST(UpdaterSigner, the_key_pin_is_the_sha256_of_the_public_key_info_as_openssl_gives_it) {
  qbtest::TempDir dir;
  const std::string at = dir.path().string();
  // The pipeline hashes the DER form of the certificate's public key, not the whole certificate,
  // so the pin would survive a renewal with the same key. The cut keeps the digest and drops the
  // input name after it.
  const std::string make = "cd '" + at + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                           "-days 2 -subj /CN=Quorblend -outform PEM 2>/dev/null && openssl x509 -in c.pem -outform der "
                           "-out c.der && openssl x509 -in c.pem -pubkey -noout | openssl pkey -pubin -outform der | "
                           "openssl dgst -sha256 -r | cut -d' ' -f1";
  std::string expected;
  if (FILE* p = ::popen(make.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) expected += line;
    ::pclose(p);
  }
  expected = std::string(platform::trim(expected));
  // A missing openssl or a failed step leaves no digest, and the test stops here with the output
  // instead of comparing against nothing.
  ASSERT_EQ(expected.size(), 64u) << expected;
  const auto der = platform::read_file(dir.path() / "c.der");
  ASSERT_TRUE(der);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(der->data()), der->size());
  EXPECT_EQ(certificate_key_sha256(bytes), expected);
  // Not a certificate, or one with bytes after it: no pin.
  EXPECT_EQ(certificate_key_sha256(bytes.first(bytes.size() - 1)), std::nullopt);
  std::string longer = *der + "x";
  EXPECT_EQ(certificate_key_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(longer.data()),
                                                                 longer.size())),
            std::nullopt);
  EXPECT_EQ(certificate_key_sha256({}), std::nullopt);
}
#endif

TEST(UpdaterStatus, the_page_call_answers_valid_json_with_its_warning) {
  auto& state = updater_state();
  // Earlier tests in the same process may have set it, and the exact text below expects 0.
  state.last_check = 0;
  {
    std::lock_guard lock(state.mutex);
    // A line break, quotes and a backslash, the characters JSON must escape; the accented letter
    // passes through unchanged.
    state.error = "línea 1\nlínea \"2\" \\";
  }
  boost::asio::io_context io;
  const std::string plain = update_call("/__update", io.get_executor(), nullptr);
  EXPECT_EQ(plain,
            "{\"current\":\"1.0.6\",\"ready\":\"\",\"mandatory\":false,\"checking\":false,\"lastCheck\":0,\"error\":"
            "\"línea 1\\nlínea \\\"2\\\" \\\\\",\"session\":false,\"dev\":false}");
  // The op value must match exactly: another case, a longer word or a percent-encoded letter (%63
  // is "c") counts as no operation and gives the plain status. That also makes the null pool
  // acceptable, since no check starts.
  for (const char* other : {"/__update?op=Check", "/__update?op=apply2", "/__update?op=%63heck", "/__update?x=1"}) {
    EXPECT_EQ(update_call(other, io.get_executor(), nullptr), plain) << other;
  }
  const std::string refused = update_call("/__update?x=1&op=apply", io.get_executor(), nullptr);
  // The refusal is the same object with one more field: the closing brace is cut off and the
  // warning appended before a new one.
  EXPECT_EQ(refused, plain.substr(0, plain.size() - 1) + ",\"warn\":\"nada que instalar\"}");
  std::lock_guard lock(state.mutex);
  state.error.clear();
}

}  // namespace
}  // namespace quorblend::zq

namespace quorblend::zq {
namespace {

// The task's first cycle against the test server: the update becomes ready, and a window still shown
// holds a non-mandatory install back.
TEST_F(Fixture, the_task_makes_the_offered_update_ready_in_its_first_cycle) {
  // Short times let several cycles fit into the 200 ms run further down.
  updater_settings().first_cycle_delay = 10ms;
  updater_settings().cycle = 50ms;
  updater_window_shown() = true;
  std::vector<int> started;
  installer_start() = [&](const std::filesystem::path&, const std::vector<std::string>&) {
    started.push_back(1);
    return false;
  };
  auto pool = std::make_shared<BlockingPool>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, updater_task(pool), [](std::exception_ptr) {});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // The task runs on this thread inside run_for, while the blocking work goes to the pool;
    // between slices the test looks at the state under its lock.
    io.run_for(20ms);
    std::lock_guard lock(updater_state().mutex);
    ready = updater_state().ready.has_value();
  }
  ASSERT_TRUE(ready);
  io.run_for(200ms);  // a few more cycles: nothing is installed while the window is shown
  EXPECT_TRUE(started.empty());
  EXPECT_GT(updater_state().last_check.load(), 0u);
  // The io_context stops first, so the task is not resumed while the pool shuts down.
  io.stop();
  pool->stop();
  installer_start() = platform_installer_start;
  std::lock_guard lock(updater_state().mutex);
  // Cleared because the state is shared with later tests in the process.
  updater_state().ready.reset();
  updater_state().install_id.reset();
}

}  // namespace
}  // namespace quorblend::zq
