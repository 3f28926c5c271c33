// The updater's HTTPS client: Beast over OpenSSL, certificate chain and host name checked, redirects
// only to HTTPS, an idle and a total time limit on every step. Blocking: it runs a private io_context.
#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#endif

#include "platform/version.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::zq {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The parts of an address one_request works with. The host is bare, without the brackets of an
// IPv6 address, because the resolver, the address test and the certificate check take it that way.
struct Target {
  std::string host;
  std::string port;
  std::string path;  // with the query
};

std::expected<Target, std::string> https_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("dirección no válida: " + std::string(url));
  if (parsed->scheme_id() != boost::urls::scheme::https) {
    return std::unexpected("solo se acepta https: " + std::string(url));
  }
  Target t;
  t.host = parsed->encoded_host();
  // An IPv6 host arrives in brackets: "[::1]" becomes "::1".
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return std::unexpected("dirección sin servidor: " + std::string(url));
  t.port = parsed->has_port() ? std::string(parsed->port()) : std::string("443");
  // The request line needs a target, so an empty path becomes "/". Path and query stay
  // percent-encoded, exactly as the address had them.
  t.path = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

#ifdef _WIN32
// OpenSSL's own default paths mean nothing on Windows: the system's root store is copied in.
void trust_system_roots(ssl::context& ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  // Without the store the context has no roots; peer verification, switched on afterwards by
  // set_up_trust, then fails the handshake instead of letting an unchecked server through.
  if (store == nullptr) return;
  X509_STORE* x509_store = SSL_CTX_get_cert_store(ctx.native_handle());
  PCCERT_CONTEXT cert = nullptr;
  // The enumeration frees the certificate context handed back to it, so the loop frees none
  // itself; when it runs to the end, no context is left over.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    // d2i_X509 advances the pointer it is given, hence the local copy. A certificate OpenSSL
    // cannot read is skipped and the rest still load.
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x != nullptr) {
      // The store takes its own reference, so the free below releases only the one made here.
      X509_STORE_add_cert(x509_store, x);
      X509_free(x);
    }
  }
  ::CertCloseStore(store, 0);
}
#endif

// Chooses the roots the handshake will accept. A ca_file replaces the system's roots and does not
// add to them, so a test server's certificate is judged by that file alone.
std::expected<void, std::string> set_up_trust(ssl::context& ctx, const HttpsOptions& options) {
  boost::system::error_code ec;
  if (options.ca_file) {
    ctx.load_verify_file(options.ca_file->string(), ec);
    if (ec) return std::unexpected("no se pudo leer el certificado de confianza: " + ec.message());
  } else {
#ifdef _WIN32
    trust_system_roots(ctx);
#else
    ctx.set_default_verify_paths(ec);
#endif
  }
  // A TLS client in OpenSSL goes on with an unverified certificate by default. This mode is what
  // gives effect to the roots above and to the name one_request sets.
  ctx.set_verify_mode(ssl::verify_peer);
  return {};
}

// Works out the time limit of each network step. The deadline is fixed for the whole request, so
// next() has to be asked again right before every step: with 30 s idle and 20 s left to the
// deadline it gives 20 s.
struct Step {
  Clock::time_point deadline;
  std::chrono::milliseconds idle;
  std::chrono::steady_clock::duration next() const {
    const auto left = deadline - Clock::now();
    // Past the deadline the time left is negative; the floor of 1 ms lets the step run into the
    // ordinary timeout error.
    return std::max<Clock::duration>(std::chrono::milliseconds(1), std::min<Clock::duration>(idle, left));
  }
};

std::string error_text(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return std::string(what) + ": tiempo agotado";
  return std::string(what) + ": " + ec.message();
}

// One request to one server; the status, a redirect's target, or an error.
struct Answer {
  unsigned status = 0;
  // Set only for a redirect; https_get takes its absence as the final answer.
  std::optional<std::string> location;
};

// Runs one hop from name lookup to the last body byte. The parameters are references kept across
// suspensions, which holds because https_get runs the io_context to its end while they are still
// alive. A redirect or an error status returns before the sink is called, so the sink sees only
// the final reply.
asio::awaitable<std::expected<Answer, std::string>> one_request(const Target& target, const HttpsRequest& request,
                                                                const HttpsOptions& options, HttpsSink& sink,
                                                                Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Each operation hands back its error code as a value instead of throwing, so every step can
  // name itself in the error text.
  const auto use = asio::as_tuple(asio::use_awaitable);
  // The name first: a PC without the network (or without a name server) gives up here, before the trust
  // store is built, which on Windows copies the whole system root store certificate by certificate.
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use);
  if (rec) co_return std::unexpected(error_text("no se encontró " + target.host, rec));

  ssl::context ctx(ssl::context::tls_client);
  // With the older protocols switched off, TLS 1.2 is the lowest version that can be negotiated.
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (auto trust = set_up_trust(ctx, options); !trust) co_return std::unexpected(trust.error());
  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  // The name the certificate must carry, and the name the server is told (no name for an address).
  boost::system::error_code parse_ec;
  // Parsed only to learn whether the host is an address. An address is compared with the
  // certificate's IP entries, a name with its host names. Either must be set before the handshake,
  // where the check takes place.
  const auto as_ip = asio::ip::make_address(target.host, parse_ec);
  if (!parse_ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
    SSL_set1_host(stream.native_handle(), target.host.c_str());
  }
  (void)as_ip;
  const Step step{deadline, options.idle_timeout};

  // The timer belongs to the TCP layer beneath TLS and covers the operations started after it is
  // set, so it is renewed before each step. Here one limit spans the attempts on all the resolved
  // endpoints.
  beast::get_lowest_layer(stream).expires_after(std::min<Clock::duration>(options.connect_timeout, deadline - Clock::now()));
  auto [cec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, use);
  if (cec) co_return std::unexpected(error_text("no se pudo conectar con " + target.host, cec));
  beast::get_lowest_layer(stream).expires_after(step.next());
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use);
  if (hec) co_return std::unexpected(error_text("TLS con " + target.host, hec));

  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  // The port is named only when it is not the default: "example.com", but "example.com:8443".
  req.set(http::field::host, target.port == "443" ? target.host : target.host + ":" + target.port);
  req.set(http::field::user_agent, "Quorblend/" + std::string(platform::program_version()));
  // The range is open-ended: from 400 it reads "bytes=400-", byte 400 up to the end of the file.
  if (request.range_from) req.set(http::field::range, "bytes=" + std::to_string(*request.range_from) + "-");
  beast::get_lowest_layer(stream).expires_after(step.next());
  auto [wec, wn] = co_await http::async_write(stream, req, use);
  (void)wn;
  if (wec) co_return std::unexpected(error_text("petición", wec));

  beast::flat_buffer buffer;
  // This body type writes into memory supplied by the caller, so an installer passes through in
  // pieces and is never held whole.
  http::response_parser<http::buffer_body> parser;
  // The parser's default limit would fail a large installer. A caller that collects the body in
  // memory has to cap it in its sink, as fetch_update_offer does.
  parser.body_limit(boost::none);
  beast::get_lowest_layer(stream).expires_after(step.next());
  auto [rhec, rhn] = co_await http::async_read_header(stream, buffer, parser, use);
  (void)rhn;
  if (rhec) co_return std::unexpected(error_text("respuesta", rhec));
  Answer answer;
  answer.status = parser.get().result_int();
  // A 304 carries no target to follow, so it is not treated as a redirect.
  if (answer.status >= 300 && answer.status < 400 && answer.status != 304) {
    auto loc = parser.get().find(http::field::location);
    if (loc == parser.get().end()) co_return std::unexpected("redirección sin destino");
    answer.location = std::string(loc->value());
    co_return answer;
  }
  // Ends before the body is read, so a server's error page never lands in the installer file.
  if (answer.status >= 400) co_return std::unexpected("el servidor respondió " + std::to_string(answer.status));
  // Comes before any body byte because download_update may have to empty its file first.
  if (sink.on_status) {
    if (auto stop = sink.on_status(answer.status)) co_return std::unexpected(*stop);
  }
  std::array<char, 65536> piece{};
  while (!parser.is_done()) {
    // The parser moves both values as it fills the piece, so they are set again for each round.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::get_lowest_layer(stream).expires_after(step.next());
    auto [bec, bn] = co_await http::async_read_some(stream, buffer, parser, use);
    (void)bn;
    // need_buffer only says that the piece is full; the next round goes on with the rest.
    if (bec == http::error::need_buffer) bec = {};
    if (bec) co_return std::unexpected(error_text("descarga", bec));
    // The parser leaves the unused room in size: 15536 left of 65536 means 50000 bytes arrived.
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && sink.on_body) {
      if (auto stop = sink.on_body(std::string_view(piece.data(), got))) co_return std::unexpected(*stop);
    }
  }
  // The body is complete by now, so the TLS goodbye gets one second and its result does not count.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  auto [sec] = co_await stream.async_shutdown(use);
  (void)sec;  // many servers just close
  co_return answer;
}

}  // namespace

// Blocks the calling thread and follows redirects with a fresh connection per hop. The deadline is
// taken once, before the loop, so a chain of redirects shares one total limit. The same request
// goes along each time, and with it the range.
std::expected<unsigned, std::string> https_get(const HttpsRequest& request, const HttpsOptions& options, HttpsSink& sink) {
  const auto deadline = Clock::now() + options.total_timeout;
  std::string url = request.url;
  std::expected<unsigned, std::string> result = std::unexpected(std::string("sin respuesta"));
  for (int hop = 0;; ++hop) {
    auto target = https_target(url);
    if (!target) return std::unexpected(target.error());
    asio::io_context io;
    std::optional<std::expected<Answer, std::string>> answer;
    asio::co_spawn(io, one_request(*target, request, options, sink, deadline),
                   [&](std::exception_ptr failure, std::expected<Answer, std::string> a) {
                     // An exception that leaves the coroutine becomes an error text here and does
                     // not reach the caller.
                     if (failure) {
                       answer = std::unexpected(std::string("fallo interno del cliente HTTPS"));
                     } else {
                       answer = std::move(a);
                     }
                   });
    // Returns once the coroutine has finished, so answer may be read afterwards without a lock.
    io.run();
    if (!answer) return std::unexpected(std::string("sin respuesta"));
    if (!*answer) return std::unexpected(answer->error());
    if (!(*answer)->location) return (*answer)->status;
    // With a limit of 10 the tenth redirect is still followed (hop 9) and an eleventh ends the
    // request (hop 10).
    if (hop + 1 > options.max_redirects) return std::unexpected(std::string("demasiadas redirecciones"));
    // A relative target is resolved against the address it came from; the result must stay HTTPS.
    auto base = boost::urls::parse_absolute_uri(url);
    auto ref = boost::urls::parse_uri_reference(*(*answer)->location);
    if (!base || !ref) return std::unexpected("redirección no válida: " + *(*answer)->location);
    boost::urls::url next(*base);
    if (auto r = next.resolve(*ref); !r) {
      return std::unexpected("redirección no válida: " + *(*answer)->location);
    }
    if (next.scheme_id() != boost::urls::scheme::https) {
      return std::unexpected("redirección rechazada: no es https (" + std::string(next.buffer()) + ")");
    }
    url = std::string(next.buffer());
  }
  return result;
}

}  // namespace quorblend::zq
