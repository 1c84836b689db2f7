// Data channels against aiortc's SCTP and DCEP, with each SCTP packet carried
// as one UDP datagram on loopback (a stand-in for DTLS on the peer's side).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../support/python_peer.hpp"
#include "stack/data_channel_set.hpp"

using namespace zelko::stack;
using Clock = std::chrono::steady_clock;

namespace {

using zelko::testing::LoopbackUdp;

// The aiortc peer, as SCTP server or client.
class AiortcPeer : public zelko::testing::PythonPeer {
 public:
  // The flag gives the peer's SCTP role, and run() takes the opposite one for our side.
  explicit AiortcPeer(bool server)
      : PythonPeer("tests/stack/sctp_aiortc_peer.py", {"--server", server ? "1" : "0"}) {}
};

// What one run saw on both sides. It is filled in as the loop goes, so a run that times out still
// returns the part that happened, and the test's checks show which step is absent.
struct Outcome {
  std::vector<std::string> peer_lines;
  std::vector<std::string> our_messages;  // "label kind text"
  bool remote_opened = false;
  bool ours_open = false;
  bool ours_closed = false;
};

std::string describe(const DataChannelSet& set, const DataChannelMessageRecord& m) {
  // The lookup can come back null, and the message is then labelled "?" so that it still counts.
  const auto* info = set.channel(m.channel);
  return (info ? info->label : "?") + " " + (m.message.is_string ? "text " : "binary ") +
         std::string(m.message.data.begin(), m.message.data.end());
}

// Starts the peer, learns its UDP port, then drives our side in a polling loop until both ends
// have seen the close or 15 seconds have passed.
Outcome run(bool peer_is_server) {
  Outcome out;
  AiortcPeer peer(peer_is_server);
  LoopbackUdp sock;
  EXPECT_TRUE(sock.bound());

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto t0 = Clock::now();
  // The peer chooses its own port and prints it as "port N". A zero sin_port means it is not yet
  // known; ten seconds are allowed for the process to start.
  while (to.sin_port == 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
    for (auto& line : peer.read_lines()) {
      // The prefix "port " is 5 characters long, so substr(5) leaves the number.
      if (line.rfind("port ", 0) == 0)
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line.substr(5))));
    }
  }
  EXPECT_NE(to.sin_port, 0) << "peer did not start";

  DataChannelSet set;
  // Created before start, so the channel is waiting when the association comes up and opens
  // without a further call.
  auto ours = set.create_channel("from-zelko", {});
  // aiortc's SCTP server takes even stream ids: we take the other parity.
  EXPECT_TRUE(set.start({!peer_is_server, 5000, 65536}, Clock::now()).has_value());
  // Each guards a step that must happen once, since the loop body runs many times.
  bool sent = false, closing = false;
  std::vector<std::uint8_t> buf(65536);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  auto peer_saw_close = [&] {
    for (auto& l : out.peer_lines) {
      if (l == "close from-zelko") return true;
    }
    return false;
  };
  // Both ends must report the close. Stopping at ours would leave the peer's last line unread.
  while (Clock::now() < deadline && !(out.ours_closed && peer_saw_close())) {
    const auto now = Clock::now();
    while (auto p = set.poll_dtls_data()) {
      // The return value is not checked: a lost datagram is made good by SCTP's own
      // retransmission.
      sendto(sock.fd(), p->data(), p->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ssize_t n;
    while ((n = recv(sock.fd(), buf.data(), buf.size(), 0)) > 0) {
      // The span covers just the n bytes received, not the whole buffer.
      set.handle_dtls_data(std::span(buf.data(), static_cast<std::size_t>(n)), now);
    }
    // Retransmission and other timers move only through this call, so it has to run on each turn
    // even when nothing arrived.
    set.handle_timeout(now);
    while (auto e = set.poll_event()) {
      // We create a single channel, so an open event for another id means one the peer created.
      if (e->kind == DataChannelEventKind::Open && e->channel != *ours) out.remote_opened = true;
      if (e->kind == DataChannelEventKind::Open && e->channel == *ours) out.ours_open = true;
      if (e->kind == DataChannelEventKind::Close && e->channel == *ours) out.ours_closed = true;
    }
    while (auto m = set.poll_message()) out.our_messages.push_back(describe(set, *m));
    for (auto& line : peer.read_lines()) out.peer_lines.push_back(line);
    if (out.ours_open && !sent) {
      EXPECT_TRUE(set.send(*ours, true, std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}).has_value());
      EXPECT_TRUE(set.send(*ours, false, std::vector<std::uint8_t>{'b', 'i', 'n'}).has_value());
      // Three messages cover text, short binary and a large one. 60000 bytes stay below the 65536
      // given to start as the peer's limit.
      EXPECT_TRUE(set.send(*ours, false, std::vector<std::uint8_t>(60000, 'x')).has_value());
      sent = true;
    }
    // Close once the three echoes and aiortc's own greeting are in.
    if (sent && !closing && out.our_messages.size() >= 4) {
      // Closing earlier would race with the echoes still on their way, so it waits until four
      // messages are in.
      EXPECT_TRUE(set.close_channel(*ours).has_value());
      closing = true;
    }
    // A pause of one millisecond keeps the loop from taking a whole core while it waits.
    usleep(1000);
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

TEST(SctpAiortcInterop, ChannelsBothWaysMessagesAndClose) {
  // Both roles are run because the side that starts the association and the parity of the stream
  // ids change with them.
  for (bool peer_is_server : {true, false}) {
    SCOPED_TRACE(peer_is_server ? "aiortc as SCTP server" : "aiortc as SCTP client");
    const auto out = run(peer_is_server);
    EXPECT_TRUE(out.remote_opened);
    EXPECT_TRUE(out.ours_open);
    EXPECT_TRUE(has_line(out.peer_lines, "open from-zelko"));
    // The peer prints payloads in hex: 70 69 6e 67 is "ping", and 62 69 6e below is "bin".
    EXPECT_TRUE(has_line(out.peer_lines, "message from-zelko text 70696e67"));
    EXPECT_TRUE(has_line(out.peer_lines, "message from-zelko binary 62696e"));
    // The peer's greeting and three echoes make four. They are looked up by content, not by
    // position, because the two channels have no order between them.
    ASSERT_GE(out.our_messages.size(), 4u);
    EXPECT_TRUE(std::find(out.our_messages.begin(), out.our_messages.end(), "from-aiortc text hello") !=
                out.our_messages.end());
    EXPECT_TRUE(std::find(out.our_messages.begin(), out.our_messages.end(), "from-zelko text ping") !=
                out.our_messages.end());
    EXPECT_TRUE(std::find(out.our_messages.begin(), out.our_messages.end(), "from-zelko binary bin") !=
                out.our_messages.end());
    EXPECT_TRUE(std::find(out.our_messages.begin(), out.our_messages.end(),
                          "from-zelko binary " + std::string(60000, 'x')) != out.our_messages.end());
    // aiortc answered our reset: both directions closed.
    EXPECT_TRUE(out.ours_closed);
    EXPECT_TRUE(has_line(out.peer_lines, "close from-zelko"));
  }
}

}  // namespace
