#pragma once
// The HTTPS side of the control-service benchmarks: the service on loopback with one paired client
// ("bench-client", the tests' identity 1), and that client's requests, one per connection with a full
// handshake, timed from the connect to the server's close.

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stream_host/state/paired_verifier.hpp"
#include "support/nvhttp_test_host.hpp"

namespace qbbench {

namespace asio = boost::asio;

struct HttpsBenchServer {
  qbtest::NvhttpHost h;
  qbtest::IoThreads io{4};
  asio::ip::tcp::endpoint https;

  // `prepare` runs once the client is paired, before the service starts.
  explicit HttpsBenchServer(const std::function<void(qbtest::NvhttpHost&)>& prepare = {}) {
    namespace host = quorblend::host;
    h.pair("bench-client", qbtest::test_identity(1), false);
    if (prepare) prepare(h);
    auto service = std::make_shared<host::ControlService>(host::make_control_service_host(h.shared, h.options));
    auto verifier = std::make_shared<const host::PairedVerifier>(h.shared, host::default_signature_algorithms());
    auto tls = host::build_tls_config(h.shared->identity, verifier);
    auto listener = host::bind_control_listener(io.io().get_executor(), asio::ip::address_v4::loopback(), 0);
    https = listener->local_endpoint();
    asio::co_spawn(io.io(), host::accept_https(std::move(*listener), service, *tls), asio::detached);
  }
};

// The paired client: each request on a connection of its own, the whole reply read to the server's
// close; every request's time from the connect to the close is kept.
class HttpsBenchClient {
 public:
  explicit HttpsBenchClient(asio::ip::tcp::endpoint to) : to_(to), ctx_(qbtest::client_context(&qbtest::test_identity(1))) {}

  std::string request(const std::string& head) {
    const auto start = std::chrono::steady_clock::now();
    asio::ssl::stream<asio::ip::tcp::socket> stream(io_, *ctx_);
    stream.next_layer().connect(to_);
    stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(head));
    std::string reply;
    boost::system::error_code ec;
    asio::read(stream, asio::dynamic_buffer(reply), ec);  // to the server's close
    stream.next_layer().close();
    latencies_us_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return reply;
  }

  // The median request time so far, in microseconds (0 before the first).
  double median_us() {
    if (latencies_us_.empty()) return 0;
    std::sort(latencies_us_.begin(), latencies_us_.end());
    return latencies_us_[latencies_us_.size() / 2];
  }

 private:
  asio::ip::tcp::endpoint to_;
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::io_context io_;
  std::vector<double> latencies_us_;
};

}  // namespace qbbench
