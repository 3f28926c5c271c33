// The frame reader and next_link_frame over arbitrary bytes delivered in arbitrary pieces; pongs go to
// a writer that keeps nothing.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zq/link/frames.hpp"

namespace {

using namespace quorblend::zq::link;

class PieceReader final : public AsyncLinkReader {
 public:
  PieceReader(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // Bounded by the caller's room, the bytes left and the piece size; once the input is used up
    // it is 0, returned as a success, not an error.
    const std::size_t n = std::min({into.size(), data_.size(), piece_});
    std::copy_n(data_.begin(), n, into.begin());
    data_ = data_.subspan(n);
    co_return n;
  }

 private:
  // A view of the fuzzer's buffer, not a copy, so the reader must not outlive the call.
  std::span<const std::uint8_t> data_;
  std::size_t piece_;
};

class NullWriter final : public AsyncLinkWriter {
 public:
  // Reports every byte as taken, so no caller sees a short write.
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override { co_return bytes.size(); }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, 1 to 64: 65 gives 1 + 65 % 64 = 2. The rest is the
  // stream.
  const std::size_t piece = 1 + data[0] % 64;
  PhoneLink link{std::make_unique<PieceReader>(std::span(data + 1, size - 1), piece),
                 LinkWriter(std::make_unique<NullWriter>())};
  // Declared after link, so destroyed before it: a coroutine still held here refers to link.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // At most 64 frames per input; the first error ends the loop early.
        for (int i = 0; i < 64; ++i) {
          auto frame = co_await next_link_frame(link);
          if (!frame) break;
        }
      },
      boost::asio::detached);
  io.run();
  return 0;
}
