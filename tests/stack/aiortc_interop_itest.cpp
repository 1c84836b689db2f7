// The stack against an independent WebRTC peer (aiortc) over UDP on
// 127.0.0.1: offer/answer both ways, ICE, DTLS-SRTP and Opus both ways, and
// data channels opened by either side beside the audio.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/python_peer.hpp"
#include "stack/stack.hpp"
#include "two_stacks.hpp"

namespace zelko::stack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zelko::testing::LoopbackUdp;

// The aiortc peer, with descriptions as SDP text ended by a line ".".
class AiortcPeer : public zelko::testing::PythonPeer {
 public:
  AiortcPeer(const std::string& role, bool data)
      : PythonPeer("tests/stack/aiortc_peer.py", arguments(role, data)) {}
  // The peer reads lines, so the carriage returns are dropped, and the "." line marks the end
  // because an SDP has no end mark of its own.
  void write_sdp(const std::string& sdp) {
    std::string lf;
    for (char c : sdp)
      if (c != '\r') lf += c;
    write(lf + ".\n");
  }
  // Puts back the CRLF line ends that SDP requires. The 10 s apply to each line and not to the
  // whole text; running out of them gives nothing, even when part of the description came.
  std::optional<std::string> read_sdp() {
    std::string sdp;
    while (auto line = read_line(10s)) {
      if (*line == ".") return sdp;
      sdp += *line + "\r\n";
    }
    return std::nullopt;
  }

 private:
  static std::vector<std::string> arguments(const std::string& role, bool data) {
    std::vector<std::string> args = {"--role", role};
    if (data) args.emplace_back("--data");
    return args;
  }
};

// A run that gets no description from the peer returns this with its defaults, so the check of
// connected is the one that fails first.
struct Outcome {
  bool connected = false;
  std::size_t sent = 0;
  std::size_t received = 0;
  double received_rms = 0;
  std::string peer_stats;
  // Data channels: what arrived on ours and on aiortc's, and close events.
  std::vector<std::pair<bool, std::string>> on_ours, on_theirs;
  std::string their_label;
  bool ours_closed = false, theirs_closed = false;
};

// Sums in double, as the square of one 16-bit sample can already reach about 1.07e9 and a few of
// them would overflow an int. No samples give 0 instead of a division by zero.
double rms_of(const std::vector<opus_int16>& pcm, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i) e += double(pcm[i]) * pcm[i];
  return n ? std::sqrt(e / n) : 0;
}

// Negotiates once over the peer's pipes, then drives everything from one loop on this thread:
// datagrams in, due timers, outgoing audio, datagrams out, then events, messages and received
// media. The stack does no socket work here, so whatever it wants sent waits until poll_write is
// drained.
Outcome run(bool we_offer, bool data) {
  Outcome out;
  LoopbackUdp sock;
  EXPECT_TRUE(sock.bound());
  const wire::SocketAddr local{wire::IpAddr::v4({127, 0, 0, 1}), sock.port()};

  auto stack = Stack::create(Clock::now(), testing::audio_config()).value();
  auto sender = stack->add_track(testing::audio_track("mic-for-7", 0x1234'5678)).value();
  stack::RTCIceCandidateInit host;
  // The candidate names the port the socket is really bound to. The same address goes into each
  // incoming datagram as its local side, so the stack can match the two.
  host.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(local.port) + " typ host";

  AiortcPeer peer(we_offer ? "answer" : "offer", data);
  std::optional<std::uint16_t> ours, theirs;
  bool closing = false;
  // Created before the offer, so that the offer describes the data channels too. When aiortc
  // offers, ours is created only after connecting.
  if (data && we_offer) ours = stack->create_data_channel("from-zelko", {}).value();
  if (we_offer) {
    auto offer = stack->create_offer(std::nullopt).value();
    EXPECT_TRUE(stack->set_local_description(Clock::now(), offer));
    EXPECT_TRUE(stack->add_local_candidate(host));
    // An empty candidate marks the end of the candidates. Both calls come before the description
    // is sent, because the peer gets nothing but this one SDP text and no candidate can follow
    // later.
    EXPECT_TRUE(stack->add_local_candidate({}));
    // Reads the description back from the stack instead of sending the offer made above, which was
    // created before the candidate was added.
    peer.write_sdp(stack->local_description()->sdp);
    auto answer = peer.read_sdp();
    if (!answer) return out;
    auto r = stack->set_remote_description(Clock::now(), RTCSessionDescription::answer(*answer));
    EXPECT_TRUE(r) << r.error().text();
  } else {
    auto offer = peer.read_sdp();
    if (!offer) return out;
    // As the answering side, the remote offer has to be set first, since the answer is built from
    // it.
    auto r = stack->set_remote_description(Clock::now(), RTCSessionDescription::offer(*offer));
    EXPECT_TRUE(r) << r.error().text();
    auto answer = stack->create_answer(std::nullopt).value();
    EXPECT_TRUE(stack->set_local_description(Clock::now(), answer));
    EXPECT_TRUE(stack->add_local_candidate(host));
    EXPECT_TRUE(stack->add_local_candidate({}));
    peer.write_sdp(stack->local_description()->sdp);
  }

  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  // At 48 kHz, 480 samples are one 10 ms frame, and 5760 are 120 ms, the longest an Opus packet
  // can hold.
  std::vector<opus_int16> tone(480), pcm(5760);
  std::vector<unsigned char> encoded(1500);
  double energy = 0;
  std::size_t samples = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  // Only a starting value; the negotiated payload type replaces it before the first packet is
  // sent.
  std::uint8_t pt = 111;

  const auto start = Clock::now();
  std::optional<Clock::time_point> media_from;
  auto next_send = start;
  // A run without data channels counts as done at once; otherwise both closes must have been seen.
  auto data_done = [&] { return !data || (out.ours_closed && out.theirs_closed); };
  // The cap ends a run that never connects or stalls; the checks on the outcome then tell what was
  // lacking.
  while (Clock::now() - start < 30s) {
    auto now = Clock::now();
    // 3 s of media, and as long as aiortc takes to send 150 of its 20 ms packets:
    // a loaded machine holds its sender back now and then.
    if (media_from && now - *media_from > 3s && out.received >= 150 && data_done()) break;
    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    // Takes all that is waiting before going on, which needs a socket that does not block when it
    // is empty.
    while ((n = recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen)) > 0) {
      StackDatagram d;
      d.now = Clock::now();
      d.transport.local_addr = local;
      auto ip = ntohl(from.sin_addr.s_addr);
      d.transport.peer_addr = {wire::IpAddr::v4({std::uint8_t(ip >> 24), std::uint8_t(ip >> 16),
                                                 std::uint8_t(ip >> 8), std::uint8_t(ip)}),
                               ntohs(from.sin_port)};
      d.payload.assign(buf, buf + n);
      (void)stack->handle_read(std::move(d));
      // recvfrom overwrites the length with the size it used, so it is set again for the next
      // call.
      flen = sizeof from;
    }
    // Reading may have taken a while, so the timers and the sender get a fresh time.
    now = Clock::now();
    if (auto t = stack->poll_timeout(); t && *t <= now) (void)stack->handle_timeout(now);
    // media_from is set once, so a later return to this state does not restart the clock of the
    // run.
    if (stack->connection_state() == RTCPeerConnectionState::Connected && !media_from) {
      media_from = now;
      next_send = now;
      out.connected = true;
      // The number comes from the negotiation, and when aiortc offers it is aiortc that proposes
      // it.
      pt = stack->get_send_parameters(sender).value().rtp_parameters.codecs.front().payload_type;
      // aiortc's offer brought the application section: no renegotiation needed.
      if (data && !ours) ours = stack->create_data_channel("from-zelko", {}).value();
    }
    // next_send moves on by 10 ms from its own value and not from now, so a late pass catches up.
    // When it is 35 ms behind, four packets go out at once and the average rate holds.
    while (media_from && now >= next_send) {
      for (int i = 0; i < 480; ++i)
        tone[i] = static_cast<opus_int16>(9000 * std::sin(2 * M_PI * 440 * double(ts + i) / 48000));
      int bytes = opus_encode(enc, tone.data(), 480, encoded.data(), static_cast<int>(encoded.size()));
      wire::RtpPacket p;
      p.header.payload_type = pt;
      p.header.sequence_number = seq++;
      p.header.timestamp = ts;
      // Has to be the SSRC the track was created with above.
      p.header.ssrc = 0x1234'5678;
      p.payload =
          wire::SharedBytes(std::span<const std::uint8_t>(encoded.data(), static_cast<std::size_t>(bytes)));
      // The RTP clock of Opus runs at 48 kHz, so a timestamp step equals the number of samples in
      // the frame.
      ts += 480;
      // Counts only packets the stack accepted. They leave through the poll_write loop just below,
      // in the same pass.
      if (stack->write_rtp(sender, now, std::move(p))) ++out.sent;
      next_send += 10ms;
    }
    while (auto d = stack->poll_write()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(d->transport.peer_addr.port);
      // Both ends are on the loopback address, so only the port is taken from the stack.
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sendto(sock.fd(), d->payload.data(), d->payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    while (auto e = stack->poll_event()) {
      const auto* dc = e->get<StackDataChannelEvent>();
      if (!dc) continue;
      if (dc->kind == static_cast<std::uint8_t>(DataChannelEventKind::Open)) {
        // Sending waits for the open event. The three messages cover text, binary and an empty
        // text, which has to arrive as a message of its own.
        if (ours && dc->channel_id == *ours) {
          const std::string ping = "ping";
          const std::vector<std::uint8_t> binary = {1, 2, 3};
          EXPECT_TRUE(stack->send_data_channel(
              *ours, true, std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())));
          EXPECT_TRUE(stack->send_data_channel(*ours, false, binary));
          EXPECT_TRUE(stack->send_data_channel(*ours, true, {}));
        } else if (!theirs) {
          // The first channel opened that is not ours is taken as aiortc's, and its label is read
          // while it is open.
          theirs = dc->channel_id;
          if (auto info = stack->data_channel(*theirs)) out.their_label = info->label;
        }
      } else if (dc->kind == static_cast<std::uint8_t>(DataChannelEventKind::Close)) {
        if (ours && dc->channel_id == *ours) out.ours_closed = true;
        if (theirs && dc->channel_id == *theirs) out.theirs_closed = true;
      }
    }
    while (auto m = stack->poll_data_channel_message()) {
      // The bool kept with each message tells text from binary, so the tests compare the type as
      // well as the bytes.
      auto& into = ours && m->channel_id == *ours ? out.on_ours : out.on_theirs;
      into.emplace_back(m->is_string, std::string(m->data.begin(), m->data.end()));
    }
    // Everything came: we close both channels, aiortc hears of it.
    if (data && !closing && out.on_ours.size() >= 3 && out.on_theirs.size() >= 2) {
      // The counts stay reached on later passes, so the flag keeps the channels from being closed
      // twice.
      closing = true;
      EXPECT_TRUE(stack->close_data_channel(*ours));
      EXPECT_TRUE(stack->close_data_channel(*theirs));
    }
    while (auto m = stack->poll_media()) {
      if (const auto* rtp = std::get_if<RtpMessage>(&*m)) {
        ++out.received;
        auto payload = rtp->packet.payload.span();
        int got =
            opus_decode(dec, payload.data(), static_cast<opus_int32>(payload.size()), pcm.data(), 5760, 0);
        if (got > 0) {
          // The squared RMS times the sample count gives back the packet's sum of squares, so the
          // final value is the RMS over all samples and not a mean of packet values. Longer
          // packets weigh more.
          energy += std::pow(rms_of(pcm, got), 2) * got;
          samples += static_cast<std::size_t>(got);
        }
      }
    }
    pollfd p{sock.fd(), POLLIN, 0};
    // Waits at most 2 ms and wakes early for a datagram, so the loop does not spin and still meets
    // the 10 ms sending step.
    poll(&p, 1, 2);
  }
  out.received_rms = samples ? std::sqrt(energy / double(samples)) : 0;
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  peer.write("stop\n");
  // Other lines may come before the statistics and are skipped. When none comes in time the text
  // stays empty, and stat_of then gives 0 for each key.
  while (auto line = peer.read_line(5s)) {
    if (line->starts_with("STATS")) {
      out.peer_stats = *line;
      break;
    }
  }
  (void)stack->close();
  return out;
}

// Reads the digits after "key=" and stops at the first other character, so "rms=1234.5" gives
// 1234. A missing key gives 0.
std::size_t stat_of(const std::string& stats, const std::string& key) {
  auto at = stats.find(key + "=");
  if (at == std::string::npos) return 0;
  return std::stoul(stats.substr(at + key.size() + 1));
}

TEST(AiortcInterop, OpusFlowsBothWaysWithEitherSideOffering) {
  for (bool we_offer : {true, false}) {
    auto out = run(we_offer, false);
    SCOPED_TRACE(we_offer ? "we offer" : "aiortc offers");
    ASSERT_TRUE(out.connected);
    // Three seconds at 10 ms make about 300 packets, so 250 leaves room for a slow machine.
    EXPECT_GT(out.sent, 250u);
    // The loop normally waits for 150 of them; fewer means it ran into its 30 s cap.
    EXPECT_GT(out.received, 100u);  // aiortc sends 20 ms packets
    EXPECT_GT(out.received_rms, 1000.0);
    EXPECT_EQ(stat_of(out.peer_stats, "connected"), 1u) << out.peer_stats;
    EXPECT_GT(stat_of(out.peer_stats, "packets"), 250u) << out.peer_stats;
    EXPECT_EQ(stat_of(out.peer_stats, "bad"), 0u) << out.peer_stats;
    EXPECT_GT(stat_of(out.peer_stats, "rms"), 1000u) << out.peer_stats;
  }
}

TEST(AiortcInterop, DataChannelsFromEitherSideBesideTheAudio) {
  for (bool we_offer : {true, false}) {
    auto out = run(we_offer, true);
    SCOPED_TRACE(we_offer ? "we offer" : "aiortc offers");
    ASSERT_TRUE(out.connected);
    EXPECT_GT(out.received, 100u);
    EXPECT_GT(stat_of(out.peer_stats, "packets"), 250u) << out.peer_stats;
    // aiortc echoed our text, binary and empty messages on our channel.
    const std::vector<std::pair<bool, std::string>> echoes = {
        {true, "echo:ping"}, {false, std::string("\3\2\1")}, {true, "echo:"}};
    // aiortc answers text with a prefix and binary with the bytes reversed, so 1 2 3 comes back as
    // 3 2 1. The comparison also checks the order of the messages.
    EXPECT_EQ(out.on_ours, echoes);
    EXPECT_EQ(out.their_label, "from-aiortc");
    // The binary text starts with a zero byte, so its length is given; without it the string would
    // end there and be empty.
    const std::vector<std::pair<bool, std::string>> theirs = {{true, "hello from aiortc"},
                                                              {false, std::string("\0\1\2", 3)}};
    EXPECT_EQ(out.on_theirs, theirs);
    EXPECT_TRUE(out.ours_closed);
    EXPECT_TRUE(out.theirs_closed);
    // Our text, binary and empty message, counted on aiortc's side.
    EXPECT_EQ(stat_of(out.peer_stats, "dc_received"), 3u) << out.peer_stats;
    // One close for each of the two channels, though both were closed from our side.
    EXPECT_EQ(stat_of(out.peer_stats, "dc_closed"), 2u) << out.peer_stats;
  }
}

}  // namespace
}  // namespace zelko::stack
