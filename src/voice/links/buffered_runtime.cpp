/*
 * Gives peer UDP sockets larger kernel buffers and the rehearsal layer. The runtime sizes each
 * descriptor, lets the inner runtime wrap it, then puts a HoleSocket around the result. Sizing is
 * best effort, while a failed wrap is returned to the caller.
 */
#include "voice/links/buffered_runtime.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/log.hpp"
#include "voice/rehearsal/env_switches.hpp"
#include "voice/rehearsal/hole_socket.hpp"
#include "voice/rehearsal/impairment.hpp"

namespace zelko::voice::sockets {
namespace {

constexpr std::string_view kBufferTarget = "zelko_client::voice::sockets";

Error os_error(std::string_view what) { return Error::from_os(errno, what); }

Result<std::uint64_t> size_one(int fd, int option, int wanted, std::string_view name) {
  if (::setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0)
    return std::unexpected(os_error(fmt::format("setsockopt {}", name)));
  // The kernel may grant another size than asked, so it is read back. Linux caps the request and
  // then doubles it: with a cap of 212992, asking for 1048576 reads back as 425984.
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, option, &granted, &len) != 0)
    return std::unexpected(os_error(fmt::format("getsockopt {}", name)));
  return static_cast<std::uint64_t>(std::max(granted, 0));
}

}  // namespace

Result<SocketBuffers> set_socket_buffers(int fd, std::uint64_t bytes) {
  // The option takes an int, so 3000000000 is clamped to 2147483647 instead of turning negative.
  const int wanted = static_cast<int>(std::min<std::uint64_t>(bytes, std::numeric_limits<int>::max()));
  auto recv = size_one(fd, SO_RCVBUF, wanted, "SO_RCVBUF");
  if (!recv) return std::unexpected(recv.error());
  auto send = size_one(fd, SO_SNDBUF, wanted, "SO_SNDBUF");
  if (!send) return std::unexpected(send.error());
  return SocketBuffers{*recv, *send};
}

std::string BufferedRuntime::debug_text() const {
  return fmt::format("BufferedRuntime {{ inner: {}, bytes: {} }}", inner_.debug_text(), bytes_);
}

Result<std::shared_ptr<rt::AsyncUdpSocket>> BufferedRuntime::wrap_udp_socket(const rt::Executor& ex,
                                                                             rt::UniqueFd fd) {
  // A socket whose sizing failed is still used, with the system's sizes.
  if (auto sizes = set_socket_buffers(fd.get(), bytes_)) {
    ZLOG_DEBUG(kBufferTarget, "udp socket buffers", log::field("recv", sizes->recv),
               log::field("send", sizes->send));
  } else {
    ZLOG_WARN(kBufferTarget, "udp socket buffers left as they were",
              log::field("error", sizes.error().display()));
  }
  // Ownership of the descriptor moves here, so the sizing above has to come first.
  auto wrapped = inner_.wrap_udp_socket(ex, std::move(fd));
  if (!wrapped) return std::unexpected(wrapped.error());
  // In place before the first datagram leaves.
  knobs_->impairment().arm_from_env(false);
  return std::make_shared<HoleSocket>(std::move(*wrapped), ex, knobs_);
}

bool socket_buffers_enabled() { return !engine::no_socket_buffers(); }

rt::RuntimePtr peer_runtime(std::uint64_t bytes, std::shared_ptr<SocketKnobs> knobs,
                            std::shared_ptr<rt::ReactorPool> reactors) {
  // With buffers switched off the plain runtime is used, and `bytes` and `knobs` go unused: its
  // sockets get no HoleSocket either.
  if (!socket_buffers_enabled()) return std::make_shared<rt::DefaultRuntime>(std::move(reactors));
  return std::make_shared<BufferedRuntime>(bytes, std::move(knobs), std::move(reactors));
}

}  // namespace zelko::voice::sockets
