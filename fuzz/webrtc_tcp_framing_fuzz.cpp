// An ICE-TCP peer's byte stream, cut into reads at the fuzzer's choice, with
// transient errors, stale reads and ends of stream between them. Every frame
// the transport gives must be the next length-prefixed frame of the stream,
// whatever the read boundaries; a half frame never comes out.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "webrtc/transport/tcp_transport.hpp"

using namespace zelko;
using namespace zelko::webrtc;
using namespace zelko::webrtc::transport;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

SocketAddr addr_of(const char* t) { return *SocketAddr::parse(t); }

// Its reads are never run: the target hands the transport their outcomes.
class HandFedStream final : public runtime::TcpStreamHandle {
 public:
  std::string debug_text() const override { return "HandFedStream"; }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override {
    co_return Result<void>{};
  }
  Result<SocketAddr> local_addr() const override { return addr_of("198.51.100.1:7000"); }
  Result<SocketAddr> peer_addr() const override { return addr_of("203.0.113.1:40000"); }
};

// The frames of a stream as a plain reader sees them.
struct Deframer {
  Bytes buffer;
  std::vector<Bytes> feed(const std::uint8_t* data, std::size_t n) {
    buffer.insert(buffer.end(), data, data + n);
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (buffer.size() - at >= 2) {
      std::size_t len = std::size_t{buffer[at]} << 8 | buffer[at + 1];
      if (buffer.size() - at - 2 < len) break;
      out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       buffer.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
      at += 2 + len;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }
};

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_filter(*log::Filter::parse("off"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  const FourTuple tuple{addr_of("198.51.100.1:7000"), addr_of("203.0.113.1:40000")};
  TcpTransport transport(io.get_executor(), TcpTransport::Listeners{}, nullptr);
  std::shared_ptr<runtime::TcpStreamHandle> stream = std::make_shared<HandFedStream>();
  transport.register_stream(tuple, stream);
  Deframer model;

  Reader in{data, size};
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    ReadOutcome o{tuple, stream, std::size_t{0}, Bytes(TcpTransport::kReadSize)};
    switch (op % 16) {
      case 0:  // the peer closed: the half frame goes with the connection
        o.result = std::size_t{0};
        (void)transport.on_read(Instant{}, std::move(o));
        if (transport.stream_count() != 0) std::abort();
        stream = std::make_shared<HandFedStream>();
        transport.register_stream(tuple, stream);
        model = {};
        continue;
      case 1:
        o.result = std::unexpected(Error::from_os(EINTR));
        if (!transport.on_read(Instant{}, std::move(o)).empty()) std::abort();
        continue;
      case 2:  // a read of a stream already replaced
        o.stream = std::make_shared<HandFedStream>();
        o.result = std::size_t{1};
        if (!transport.on_read(Instant{}, std::move(o)).empty()) std::abort();
        continue;
      default:
        break;
    }
    // A read of up to 4096 bytes of the stream.
    std::size_t want = (std::size_t{in.byte()} << 8 | in.byte()) % (TcpTransport::kReadSize + 1);
    if (want == 0) want = 1;
    const std::size_t n = std::min(want, in.size - in.at);
    if (n == 0) break;
    std::copy_n(data + in.at, n, o.buffer.begin());
    o.result = n;
    auto expected = model.feed(data + in.at, n);
    in.at += n;
    auto got = transport.on_read(Instant{}, std::move(o));
    if (got.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].payload != expected[i]) std::abort();
      if (got[i].transport.transport_protocol != wire::TransportProtocol::Tcp) std::abort();
      // Echoed back, each frame is queued whole (or refused once the queue is full).
      auto w = transport.write_framed(got[i]);
      if (w && *w != got[i].payload.size()) std::abort();
    }
  }
  return 0;
}
