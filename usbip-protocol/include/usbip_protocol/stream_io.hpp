#pragma once
// Reading USB/IP messages from a connection (any Asio stream: a TCP socket of the local server, a
// test's pipe). The end of the stream before a message is whole is the I/O error "early eof".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "usbip_protocol/wire.hpp"

namespace quorblend::usbip {

BridgeError io_error(std::error_code code, std::string text);
BridgeError early_eof();

namespace detail {
template <class Stream>
boost::asio::awaitable<std::expected<void, BridgeError>> read_exactly(Stream& stream, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(out.data(), out.size()),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (n == out.size()) co_return std::expected<void, BridgeError>{};
  if (!ec || ec == boost::asio::error::eof) co_return std::unexpected(early_eof());
  co_return std::unexpected(io_error(ec, ec.message()));
}
}  // namespace detail

// One operation request: the 8-byte header, then the 32-byte busid of an import. Any other code ends
// with the error "código 0x...." and nothing more is read.
template <class Stream>
boost::asio::awaitable<std::expected<OpRequest, BridgeError>> read_op_request(Stream& stream) {
  std::array<std::uint8_t, kOpHeaderBytes> head{};
  if (auto r = co_await detail::read_exactly(stream, head); !r) co_return std::unexpected(r.error());
  const OpHeader header = parse_op_header(head);
  std::array<std::uint8_t, kBusidFieldBytes> busid{};
  if (header.code == kOpReqImport) {
    if (auto r = co_await detail::read_exactly(stream, busid); !r) co_return std::unexpected(r.error());
  } else if (header.code != kOpReqDevlist) {
    co_return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument), unknown_op_code_text(header.code)));
  }
  auto request = decode_op_request(header, busid);
  if (!request) co_return std::unexpected(BridgeError{request.error(), {}});
  co_return *request;
}

// The same within a time limit; a request not read in time is the I/O error "timed out".
template <class Stream>
boost::asio::awaitable<std::expected<OpRequest, BridgeError>> read_op_request(Stream& stream,
                                                                              std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto raced = co_await (read_op_request(stream) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::unexpected(io_error(std::make_error_code(std::errc::timed_out), "timed out"));
}

// One command: the 48-byte header, then the OUT data of a submit (at most kMaxOutTransferBytes; a
// longer one is refused before anything is allocated or read).
template <class Stream>
boost::asio::awaitable<std::expected<Command, BridgeError>> read_command_header(Stream& stream) {
  std::array<std::uint8_t, kCommandHeaderBytes> head{};
  if (auto r = co_await detail::read_exactly(stream, head); !r) co_return std::unexpected(r.error());
  auto command = decode_command_header(head);
  if (!command) co_return std::unexpected(BridgeError{command.error(), {}});
  if (auto* submit = std::get_if<SubmitCommand>(&*command)) {
    auto want = out_bytes_to_read(*submit);
    if (!want) co_return std::unexpected(BridgeError{want.error(), {}});
    if (*want > 0) {
      submit->out_data.resize(*want);
      if (auto r = co_await detail::read_exactly(stream, submit->out_data); !r) co_return std::unexpected(r.error());
    }
  }
  co_return std::move(*command);
}

}  // namespace quorblend::usbip
