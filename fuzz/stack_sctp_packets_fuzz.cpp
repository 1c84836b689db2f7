// Whatever a peer sends over DTLS must leave a connected data-channel set
// usable. The input is the chunk part of SCTP packets; each gets the common
// header of the live association (ports, verification tag, checksum), so it
// reaches the chunk handlers instead of being dropped at the door. The first
// byte picks how the rest is cut into packets.
#include <usrsctp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stack/data_channel_set.hpp"

namespace {

using namespace zelko;
using namespace zelko::stack;

wire::Instant g_now = std::chrono::steady_clock::now();

template <class F>
void pump(DataChannelSet& a, DataChannelSet& b, int rounds, F&& on_a_to_b) {
  for (int i = 0; i < rounds; ++i) {
    while (auto p = a.poll_dtls_data()) {
      on_a_to_b(*p);
      b.handle_dtls_data(*p, g_now);
    }
    while (auto p = b.poll_dtls_data()) a.handle_dtls_data(*p, g_now);
    g_now += std::chrono::milliseconds(10);
    a.handle_timeout(g_now);
    b.handle_timeout(g_now);
  }
}

void set_checksum(std::vector<std::uint8_t>& packet) {
  std::memset(packet.data() + 8, 0, 4);
  const std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  DataChannelSet a, b;
  auto id = a.create_channel("fuzz", {});
  DataChannelOptions negotiated;
  negotiated.negotiated = true;
  negotiated.id = 9;
  (void)b.create_channel("n", negotiated);
  if (!id || !a.start({true, 5000, 262144}, g_now) || !b.start({false, 5000, 262144}, g_now))
    __builtin_trap();
  std::vector<std::uint8_t> header;
  pump(a, b, 20, [&](const std::vector<std::uint8_t>& p) {
    // The common header of a packet after the handshake carries b's tag.
    if (p.size() >= 12 && p[12] != 1 /* INIT */) header.assign(p.begin(), p.begin() + 12);
  });
  if (b.state() != SctpTransportState::Connected || header.size() != 12) __builtin_trap();
  // Our checksum must match the library's for the real packets, or no input gets in.
  {
    std::vector<std::uint8_t> probe;
    (void)a.send(*id, true, std::vector<std::uint8_t>{'x'});
    while (auto p = a.poll_dtls_data()) probe = *p;
    if (probe.size() < 12) __builtin_trap();
    auto copy = probe;
    set_checksum(copy);
    if (copy != probe) __builtin_trap();
    b.handle_dtls_data(probe, g_now);
  }

  const std::uint8_t mode = data[0];
  std::size_t at = 1;
  while (at < size) {
    std::size_t len = size - at;
    if (mode & 1) {
      // Length-prefixed packets: one byte of length each.
      const std::size_t wanted = data[at];
      ++at;
      len = std::min(wanted, size - at);
    }
    std::vector<std::uint8_t> packet(header);
    packet.insert(packet.end(), data + at, data + at + len);
    at += len;
    set_checksum(packet);
    b.handle_dtls_data(packet, g_now);
    while (auto m = b.poll_message()) {
    }
    while (auto e = b.poll_event()) {
    }
  }
  // b must still run its timers, answer and send.
  pump(a, b, 5, [](const std::vector<std::uint8_t>&) {});
  if (auto e = b.poll_event(); e && e->kind == DataChannelEventKind::Open)
    (void)b.send(e->channel, false, {});
  pump(a, b, 5, [](const std::vector<std::uint8_t>&) {});
  return 0;
}
