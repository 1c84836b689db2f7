// One peer connection with the real stack and a Python aiortc peer on
// loopback, offer and answer passed through pipes, audio RTP both ways (and a
// data channel each way); our side as offerer and as answerer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <istream>

#include "peer_connection_support.hpp"
#include "webrtc/media_stream/track_local_static_rtp.hpp"
#include "webrtc/peer_connection/builder.hpp"

namespace zelko::webrtc::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Waits without blocking the thread, so the connection under test keeps running on the same
// io_context.
asio::awaitable<void> interop_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The Python peer, with its stdin and stdout as pipes; killed when dropped.
class PythonPeer {
 public:
  // The pipes are named from the child's point of view: it reads in[0] as stdin and writes out[1]
  // as stdout.
  PythonPeer(asio::io_context& io, const char* role, bool channels) : out_(io) {
    int in[2], out[2];
    // Close-on-exec shuts all four original descriptors in the child, while the copies dup2 makes
    // on 0 and 1 stay open. Otherwise the child would hold the write end of its own stdin and
    // never see it end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string script =
          std::string(ZELKO_SOURCE_DIR) + "/tests/webrtc/peer_connection_aiortc_peer.py";
      // Holds bare pointers into script and role, so both must live until execv, which also needs
      // the closing null pointer.
      std::vector<const char*> argv = {"python3", script.c_str(), "--role", role};
      if (channels) argv.push_back("--channels");
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the child's two ends, so when the child exits a read ends with an
    // error instead of waiting forever.
    in_ = in[1];
    // The descriptor now belongs to out_, which closes it; in_ is a plain number and is closed in
    // the destructor.
    out_.assign(out[0]);
  }
  // waitpid blocks until the child is gone, so no zombie remains. The check on pid_ matters: after
  // a failed fork it is -1, and kill would then signal every process this user may signal.
  ~PythonPeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A plain blocking write: while the pipe is full, the io_context thread stands still.
  void write_line(const std::string& text) {
    const std::string line = text + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The peer gets bare line feeds and a line holding only "." as the end mark. That works because
  // the SDP itself ends in a line break: "a=x\r\n" goes out as "a=x", then ".".
  void write_sdp(const std::string& sdp) {
    std::string text;
    for (char c : sdp) {
      if (c != '\r') text += c;
    }
    write_line(text + ".");
  }
  // The read may take in more than one line; the surplus stays in buf_ for the next call, so all
  // reading has to go through here. End of file throws.
  asio::awaitable<std::string> read_line() {
    co_await asio::async_read_until(out_, buf_, '\n', asio::use_awaitable);
    std::istream is(&buf_);
    std::string line;
    std::getline(is, line);
    co_return line;
  }
  // Undoes the framing of write_sdp and restores the CRLF line ends SDP requires.
  asio::awaitable<std::string> read_sdp() {
    std::string sdp;
    for (;;) {
      auto line = co_await read_line();
      if (line == ".") co_return sdp;
      sdp += line + "\r\n";
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
};

// Both flags only ever turn true, so a poll cannot miss a state that passed quickly.
class InteropHandler : public RecordingHandler {
 public:
  bool gathered = false;
  bool connected = false;
  boost::asio::awaitable<void> on_ice_gathering_state_change(stack::RTCIceGatheringState s) override {
    if (s == stack::RTCIceGatheringState::Complete) gathered = true;
    co_return;
  }
  boost::asio::awaitable<void> on_connection_state_change(stack::RTCPeerConnectionState s) override {
    if (s == stack::RTCPeerConnectionState::Connected) connected = true;
    co_return;
  }
};

// Takes the flag by reference to see it change, so the flag must outlive the wait; the callers
// pass members of a handler they hold.
asio::awaitable<bool> interop_until(const bool& flag, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!flag) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await interop_sleep(5ms);
  }
  co_return true;
}

stack::RTCRtpCodecParameters interop_opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""};
}

std::vector<std::uint8_t> interop_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A data channel each way, once connected: aiortc's "from-aiortc" brings a
// text and a binary message and takes two back; ours has aiortc echo what we send.
asio::awaitable<void> interop_channels(asio::io_context& io, InteropHandler& handler,
                                       const data_channel::DataChannelPtr& ours) {
  // Reading starts before the wait, because open_both looks for the Open event among what this
  // reader has recorded.
  auto ours_in = read_channel(io, ours);
  auto open_both = [&] {
    return !handler.channels.empty() && ours_in->count(stack::DataChannelEventKind::Open);
  };
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!open_both() && std::chrono::steady_clock::now() < end) co_await interop_sleep(5ms);
  EXPECT_TRUE(open_both()) << "aiortc's channel announced and ours open";
  if (!open_both()) co_return;
  auto theirs = handler.channels.front();
  EXPECT_EQ(*theirs->label(), "from-aiortc");
  auto theirs_in = read_channel(io, theirs);
  EXPECT_TRUE(co_await ours->send_text("ping"));
  const std::vector<std::uint8_t> sevens = {7, 7};
  EXPECT_TRUE(co_await ours->send(sevens));
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Waits for both directions together and judges afterwards, so a timeout shows which side came
  // up short.
  while ((theirs_in->messages().size() < 2 || ours_in->messages().size() < 2) &&
         std::chrono::steady_clock::now() < until)
    co_await interop_sleep(5ms);
  const auto got = theirs_in->messages();
  EXPECT_EQ(got.size(), 2u);
  // EXPECT_EQ doesn't stop the coroutine, so the size is tested again before indexing.
  if (got.size() == 2) {
    EXPECT_TRUE(got[0].is_text());
    EXPECT_EQ(got[0].payload, interop_bytes("hello"));
    EXPECT_FALSE(got[1].is_text());
    EXPECT_EQ(got[1].payload, (std::vector<std::uint8_t>{0, 1, 2}));
  }
  const auto echoed = ours_in->messages();
  EXPECT_EQ(echoed.size(), 2u);
  if (echoed.size() == 2) {
    EXPECT_TRUE(echoed[0].is_text());
    EXPECT_EQ(echoed[0].payload, interop_bytes("ping"));
    EXPECT_EQ(echoed[1].payload, sevens);
  }
  // These two replies are what the peer reports as channel_messages=2, checked at the end of
  // interop_call.
  EXPECT_TRUE(co_await theirs->send_text("thanks"));
  const std::vector<std::uint8_t> nine = {9};
  EXPECT_TRUE(co_await theirs->send(nine));
}

// Runs one call against aiortc; `offering` says which side offers, `channels`
// adds a data channel each way.
void interop_call(bool offering, bool channels) {
  asio::io_context io;
  // Handler, counter and stats live outside the coroutine because the final checks run after it
  // has ended.
  auto handler = std::make_shared<InteropHandler>();
  std::size_t ours_received = 0;
  std::string stats;
  // The lambda is called on the spot, yet its captures stay valid: the temporary lives until
  // run_to_end returns, and by then the coroutine is done.
  run_to_end(io, [&]() -> asio::awaitable<void> {
    // The peer takes the opposite role to ours.
    PythonPeer peer(io, offering ? "answer" : "offer", channels);
    peer_connection::PeerConnectionBuilder builder;
    (void)builder.stack_config.media_engine.register_codec(interop_opus(), stack::MediaKind::Audio);
    builder.stack_config.interceptors =
        stack::register_default_interceptors(builder.stack_config.media_engine, {}).value();
    builder.udp_bind_addresses = {"127.0.0.1:0"};
    builder.handler = handler;
    auto built = co_await builder.build();
    EXPECT_TRUE(built);
    if (!built) co_return;
    auto pc = *built;
    stack::TrackCoding coding;
    // The packets written below carry this ssrc and the payload type 111 of interop_opus.
    coding.ssrc = 3333;
    coding.codec = interop_opus().capability;
    auto track = media_stream::TrackLocalStaticRtp::create(
        stack::TrackDescription::make("zelko", "mic-for-9", "microphone", stack::MediaKind::Audio, {coding}));
    EXPECT_TRUE(pc->add_track(track));
    data_channel::DataChannelPtr ours;
    if (channels) {
      const stack::RTCDataChannelInit reliable;
      // Made before any offer or answer, so the first negotiation already covers data and no
      // second one is needed.
      auto made = co_await pc->create_data_channel("from-zelko", reliable);
      EXPECT_TRUE(made);
      if (!made) co_return;
      ours = *made;
    }

    if (offering) {
      auto offer = pc->create_offer(std::nullopt);
      EXPECT_TRUE(offer && co_await pc->set_local_description(*offer));
    } else {
      auto remote = co_await peer.read_sdp();
      EXPECT_TRUE(co_await pc->set_remote_description(stack::RTCSessionDescription::offer(remote)));
      auto answer = pc->create_answer(std::nullopt);
      EXPECT_TRUE(answer && co_await pc->set_local_description(*answer));
    }
    // aiortc takes no trickled candidates: send the description once gathered.
    EXPECT_TRUE(co_await interop_until(handler->gathered, 10s));
    // Read anew instead of reusing the offer or answer from above, which was made before the
    // candidates were gathered.
    peer.write_sdp(pc->local_description()->sdp);
    if (offering) {
      auto answer = co_await peer.read_sdp();
      EXPECT_TRUE(co_await pc->set_remote_description(stack::RTCSessionDescription::answer(answer)));
    }
    EXPECT_TRUE(co_await interop_until(handler->connected, 10s)) << "connected to aiortc";
    if (ours) co_await interop_channels(io, *handler, ours);
    for (std::uint16_t i = 0; i < 100; ++i) {
      wire::RtpPacket p;
      p.header.payload_type = 111;
      p.header.sequence_number = i;
      // 10 ms at 48 kHz are 480 samples, matching the sleep between packets; the last packet,
      // number 99, carries 47520.
      p.header.timestamp = 480u * i;
      p.header.ssrc = 3333;
      std::vector<std::uint8_t> payload = {0xF8, 0xFF, 0xFE};  // an Opus frame of silence
      p.payload = wire::SharedBytes(payload);
      EXPECT_TRUE(co_await track->write_rtp(std::move(p)));
      co_await interop_sleep(10ms);
    }
    if (!handler->tracks.empty()) {
      auto remote = handler->tracks.front();
      // aiortc keeps sending its tone: read until enough has arrived.
      while (ours_received < 50) {
        // Whichever finishes first cancels the other. Index 1 means the sleep won, so 500 ms
        // without an event ends the loop; other events than RTP pass uncounted.
        auto next = co_await (remote->read() || interop_sleep(500ms));
        if (next.index() == 1 || !std::get<0>(next)) break;
        if (std::holds_alternative<media_stream::track_event::OnRtpPacket>(*std::get<0>(next)))
          ++ours_received;
      }
    }
    // The empty line tells the peer to finish; it answers with one line of statistics, which must
    // be read before the peer is destroyed.
    peer.write_line("");
    stats = co_await peer.read_line();
    co_await pc->close();
  }());
  EXPECT_GE(ours_received, 20u) << "aiortc's tone reaches our remote track";
  // ASSERT is possible here, outside the coroutine, and guards the parsing: the prefix is 14
  // characters long, and stoi stops at the first character that is no digit.
  ASSERT_EQ(stats.rfind("STATS packets=", 0), 0u) << stats;
  EXPECT_GE(std::stoi(stats.substr(14)), 50) << "our packets reach aiortc";
  if (channels) {
    EXPECT_THAT(stats, ::testing::EndsWith(" channel_messages=2")) << "aiortc got both replies";
  }
}

TEST(PeerConnectionAiortc, AsOffererAudioFlowsBothWays) { interop_call(true, false); }
TEST(PeerConnectionAiortc, AsAnswererAudioFlowsBothWays) { interop_call(false, false); }
TEST(PeerConnectionAiortc, AsOffererADataChannelEachWay) { interop_call(true, true); }
TEST(PeerConnectionAiortc, AsAnswererADataChannelEachWay) { interop_call(false, true); }

}  // namespace
}  // namespace zelko::webrtc::testing
