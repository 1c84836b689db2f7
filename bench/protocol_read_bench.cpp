// Throughput of server frame reading, next to nlohmann::json parsing the same
// text in the same run: a large "ready" and a stream of small signalling frames.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/server_msg.hpp"

namespace {

// Builds the arrays as bare comma-joined text; the final format call adds the brackets. The result
// has 1000 users, 333 online entries, 200 channels and 20 voice rooms.
std::string ready_frame() {
  std::string users, online;
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) users += ',';
    users += fmt::format(R"({{"id":{},"username":"user_{}_\u00e9"}})", i, i);
    // The first entry is i = 3, so the comma depends on whether the list is still empty and not on
    // i.
    if (i % 3 == 0)
      online += fmt::format("{}{{\"id\":{},\"username\":\"user_{}\"}}", online.empty() ? "" : ",", i, i);
  }
  std::string channels;
  for (int i = 1; i <= 200; ++i) {
    if (i > 1) channels += ',';
    // Ids run from 1001 to 1200, and each fourth channel is a voice one: 1004, 1008 and so on.
    channels += fmt::format(R"({{"id":{},"name":"channel number {}","kind":"{}","position":{}}})", 1000 + i,
                            i, i % 4 == 0 ? "voice" : "text", i);
  }
  std::string voice;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) voice += ',';
    // Rooms 1004 to 1080 in steps of 4 match voice channels made above. Members run three to a
    // room, from 1, 2, 3 up to 58, 59, 60, so no user is in two rooms. The second state carries an
    // extra field that the first leaves out.
    voice += fmt::format(
        R"({{"channel_id":{},"members":[{},{},{}],"states":[{{"user":{},"muted":false,"deafened":false}},{{"user":{},"muted":true,"deafened":false,"unreachable":true}}]}})",
        1004 + 4 * i, 3 * i + 1, 3 * i + 2, 3 * i + 3, 3 * i + 1, 3 * i + 2);
  }
  std::string ice =
      R"({"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478?transport=tcp"],"username":"1734300000:ann","credential":"c2VjcmV0LWNyZWRlbnRpYWw="})";
  return fmt::format(
      R"({{"t":"ready","d":{{"proto_version":2,"me":{{"id":1,"username":"user_1"}},"channels":[{}],"online":[{}],"users":[{}],"voice":[{}],"ice":[{}],"activities":[{{"user":3,"name":"chess"}}],"streams":[],"upload_types":["image/png","image/jpeg","audio/ogg"],"message_edits":true,"profiles":null,"voice_resume":true,"debug_audio":false}}}})",
      channels, online, users, voice, ice);
}

// 250 rounds of four small frames plus one long offer make 1001 frames. The kinds are interleaved,
// so a parser changes message type from one frame to the next.
std::vector<std::string> signalling_frames() {
  std::vector<std::string> frames;
  for (int i = 0; i < 250; ++i) {
    // The candidate is JSON text held inside a JSON string, so its quotes are escaped and a reader
    // must unescape them. Senders cycle through 2 to 8.
    frames.push_back(fmt::format(
        R"({{"t":"rtc_ice","d":{{"from":{},"candidate":"{{\"candidate\":\"candidate:{} 1 udp 2130706431 10.0.0.{} {} typ host generation 0\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"usernameFragment\":\"aB3d\"}}"}}}})",
        i % 7 + 2, 1000 + i, i % 250, 40000 + i));
    frames.push_back(fmt::format(R"({{"t":"voice_state","d":{{"user":{},"muted":{},"deafened":false}}}})", i,
                                 i % 2 ? "true" : "false"));
    frames.push_back(fmt::format(
        R"({{"t":"voice_roster","d":{{"channel_id":1004,"members":[2,3,{}],"states":[{{"user":2,"muted":false,"deafened":false}}],"suspended":[]}}}})",
        i + 4));
    frames.push_back(fmt::format(
        R"({{"t":"presence","d":{{"user":{{"id":{},"username":"user_{}"}},"online":true,"voice_channel":null}}}})",
        i, i));
  }
  // The \r\n pairs are literal escapes in the raw string, which makes this frame heavy on
  // unescaping.
  frames.push_back(
      R"({"t":"rtc_offer","d":{"from":2,"sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:aB3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"}})");
  return frames;
}

std::size_t total_size(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

// The frame is built before the loop, so its formatting isn't timed. The message is created and
// destroyed within an iteration, so freeing it counts as well.
void BM_Ready_Ours(benchmark::State& state) {
  const std::string frame = ready_frame();
  for (auto _ : state) {
    auto msg = zelko::protocol::ServerMsg::from_json(frame);
    if (!msg) state.SkipWithError(msg.error().text().c_str());
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// Parses the same text into a generic document, with no conversion to typed messages, so the two
// figures compare different end results.
void BM_Ready_Nlohmann(benchmark::State& state) {
  const std::string frame = ready_frame();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// One iteration reads the whole list of 1001 frames, so the reported time is per pass; the item
// rate gives frames per second.
void BM_Signalling_Ours(benchmark::State& state) {
  const auto frames = signalling_frames();
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto msg = zelko::protocol::ServerMsg::from_json(f);
      if (!msg) state.SkipWithError(msg.error().text().c_str());
      benchmark::DoNotOptimize(msg);
    }
  }
  // The sizes are summed after the loop has ended and stay out of the timing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(frames)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}

// Uses the same frames, order and byte and item counts as the run above, so the rates can be
// compared directly.
void BM_Signalling_Nlohmann(benchmark::State& state) {
  const auto frames = signalling_frames();
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto doc = nlohmann::json::parse(f);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(frames)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}

BENCHMARK(BM_Ready_Ours);
BENCHMARK(BM_Ready_Nlohmann);
BENCHMARK(BM_Signalling_Ours);
BENCHMARK(BM_Signalling_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
