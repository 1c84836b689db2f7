#include "stack/sdp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "stack/remote_description.hpp"
#include "stack/session_description.hpp"
#include "stack/stack.hpp"
#include "two_stacks.hpp"

namespace zelko::stack {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZELKO_SOURCE_DIR) + "/tests/stack/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kMinimal =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

TEST(Sdp, AiortcOfferAndAnswerRoundTripByteForByte) {
  for (const char* name : {"aiortc_offer.sdp", "aiortc_answer.sdp"}) {
    auto text = fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    auto parsed = sdp::parse(text);
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().text();
    EXPECT_EQ(sdp::write(*parsed), text) << name;
    ASSERT_EQ(parsed->media.size(), 1u);
    EXPECT_EQ(parsed->media[0].mid(), "0");
    EXPECT_TRUE(parsed->media[0].attributes.has("rtcp-mux"));
  }
}

TEST(Sdp, AttributesWithAndWithoutValuesAndLfLineEnds) {
  std::string text = kMinimal;
  std::string lf;
  for (char c : text)
    if (c != '\r') lf += c;
  auto parsed = sdp::parse(lf + "a=sendonly\na=fmtp:111 minptime=10;useinbandfec=1\n");
  ASSERT_TRUE(parsed);
  const auto& a = parsed->media[0].attributes;
  EXPECT_TRUE(a.has("sendonly"));
  EXPECT_FALSE(a.find("sendonly")->value);
  EXPECT_EQ(a.value("fmtp"), "111 minptime=10;useinbandfec=1");
  EXPECT_EQ(a.value("rtpmap"), "111 opus/48000/2");
  EXPECT_EQ(parsed->origin.session_id, 1u);
}

TEST(Sdp, MalformedAndHostileTextsAreRefused) {
  std::string many_sections = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  for (int i = 0; i < 33; ++i) many_sections += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  std::string huge = kMinimal;
  while (huge.size() <= sdp::kMaxSdpBytes) huge += "a=x:" + std::string(1000, 'z') + "\r\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n"},
      {"version 1", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"no origin", "v=0\r\ns=-\r\n"},
      {"origin with five fields", "v=0\r\no=- 1 IN IP4 0.0.0.0\r\n"},
      {"origin id not a number", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n"},
      {"line without =", std::string(kMinimal) + "a\r\n"},
      {"upper-case type", std::string(kMinimal) + "A=x\r\n"},
      {"empty attribute", std::string(kMinimal) + "a=\r\n"},
      {"attribute without key", std::string(kMinimal) + "a=:x\r\n"},
      {"media port not a number", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio x RTP/AVP 0\r\n"},
      {"media port too large", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio 70000 RTP/AVP 0\r\n"},
      {"media line too short", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=audio 9\r\n"},
      {"connection with two fields", std::string(kMinimal) + "c=IN IP4\r\n"},
      {"binary junk", std::string("v=0\r\n\x01\x02\xff=\r\n", 11)},
      {"33 media sections", many_sections},
      {"line over 4 KiB", std::string(kMinimal) + "a=x:" + std::string(5000, 'y') + "\r\n"},
      {"text over 64 KiB", huge},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse(c.text);
    EXPECT_FALSE(r) << c.what;
  }
  // Exactly at the limits is still fine.
  std::string at_limit =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=x:" + std::string(sdp::kMaxLineBytes - 4, 'y') + "\r\n";
  EXPECT_TRUE(sdp::parse(at_limit));
}

TEST(Sdp, IceCredentialsFromSessionSectionsAndInactiveFallback) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  const struct {
    std::string text;
    std::optional<IceCredentials> want;
  } cases[] = {
      {head + "a=ice-ufrag:s\r\na=ice-pwd:sp\r\nm=audio 9 X 0\r\na=ice-ufrag:m\r\na=ice-pwd:mp\r\n",
       IceCredentials{"s", "sp"}},
      {head + "m=audio 9 X 0\r\na=ice-ufrag:m\r\na=ice-pwd:mp\r\n", IceCredentials{"m", "mp"}},
      {head + "m=audio 9 X 0\r\na=inactive\r\na=ice-ufrag:i\r\na=ice-pwd:ip\r\nm=audio 9 X "
              "0\r\na=ice-pwd:ap\r\n",
       IceCredentials{"i", "ap"}},
      {head + "m=audio 9 X 0\r\na=ice-ufrag:m\r\n", std::nullopt},
      {"not sdp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_ice_credentials(c.text), c.want) << c.text;
}

TEST(RemoteDescription, ReadsWhatAiortcOffers) {
  auto r = read_remote_description(fixture("aiortc_offer.sdp"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->media.size(), 1u);
  const auto& m = r->media[0];
  EXPECT_EQ(r->bundle, std::vector<std::string>{"0"});
  EXPECT_EQ(m.kind, MediaKind::Audio);
  EXPECT_EQ(m.direction, RTCRtpTransceiverDirection::Sendrecv);
  ASSERT_EQ(m.codecs.size(), 3u);
  EXPECT_EQ(m.codecs[0].payload_type, 96);
  EXPECT_EQ(m.codecs[0].capability.mime_type, "audio/opus");
  EXPECT_EQ(m.codecs[0].capability.channels, 2);
  EXPECT_EQ(m.codecs[1].capability.mime_type, "audio/PCMU");
  EXPECT_EQ(m.setup, DtlsRole::Auto);
  ASSERT_EQ(m.fingerprints.size(), 1u);
  EXPECT_EQ(m.fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(m.candidates.size(), 1u);
  EXPECT_TRUE(m.end_of_candidates);
  ASSERT_EQ(m.ssrcs.size(), 1u);
  EXPECT_FALSE(m.track_id.empty());
  EXPECT_TRUE(r->ice);
}

TEST(RemoteDescription, RefusesRtpWithoutRtcpMuxOrIceCredentials) {
  std::string text = kMinimal;
  auto no_mux = text;
  no_mux.erase(no_mux.find("a=rtcp-mux\r\n"), 12);
  auto r = read_remote_description(no_mux);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rtcp-mux"), std::string::npos);
  auto no_ice = text;
  no_ice.erase(no_ice.find("a=ice-ufrag:abcd\r\n"), 18);
  EXPECT_FALSE(read_remote_description(no_ice));
  // A rejected section needs neither.
  EXPECT_TRUE(read_remote_description(text + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"));
}

TEST(RemoteDescription, ReadsDataChannelSectionsInBothForms) {
  struct Case {
    const char* section;
    bool data_channel;
    bool legacy;
    std::uint16_t port;
    std::uint32_t max_message_size;
  };
  const Case cases[] = {
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5001\r\na=max-message-size:1000\r\n",
       true, false, 5001, 1000},
      // Absent attributes: the defaults; unreadable ones count as absent.
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", true, false, 5000, 65536},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:0\r\na=max-message-size:x\r\n", true,
       false, 5000, 65536},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:0\r\n", true, false, 5000, 0},
      {"m=application 9 DTLS/SCTP 5002\r\na=sctpmap:5002 webrtc-datachannel 65535\r\n", true, true, 5002,
       65536},
      // A map for another port or protocol is not a data channel.
      {"m=application 9 DTLS/SCTP 5002\r\na=sctpmap:5003 webrtc-datachannel 65535\r\n", false, false, 5000,
       65536},
      {"m=application 9 UDP/DTLS/SCTP bfcp\r\n", false, false, 5000, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto r = read_remote_description(std::string(kMinimal) + c.section + "a=mid:1\r\n");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->media.size(), 2u);
    const auto& m = r->media[1];
    EXPECT_EQ(m.data_channel, c.data_channel);
    EXPECT_EQ(m.legacy_sctp, c.legacy);
    EXPECT_EQ(m.sctp_port, c.port);
    EXPECT_EQ(m.max_message_size, c.max_message_size);
  }
}

TEST(StackAnswer, AnswersTheOlderDataChannelFormInKind) {
  auto offer = fixture("aiortc_offer.sdp");
  offer +=
      "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
      "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n";
  auto stack = Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
  ASSERT_TRUE(stack->set_remote_description(stack->now(), RTCSessionDescription::offer(offer)));
  auto answer = stack->create_answer(std::nullopt).value();
  auto parsed = sdp::parse(answer.sdp).value();
  ASSERT_EQ(parsed.media.size(), 2u);
  const auto& data = parsed.media[1];
  EXPECT_EQ(data.port, 9);
  EXPECT_EQ(data.protocol, "DTLS/SCTP");
  EXPECT_EQ(data.formats, std::vector<std::string>{"5000"});
  EXPECT_EQ(data.attributes.value("sctpmap"), "5000 webrtc-datachannel 1024");
  EXPECT_FALSE(data.attributes.has("sctp-port"));
  ASSERT_TRUE(stack->set_local_description(stack->now(), answer));
  EXPECT_TRUE(stack->has_sctp_transport());
}

TEST(StackAnswer, AnswersAiortcOfferOnItsPayloadTypeAndAcceptsDataChannels) {
  auto offer = fixture("aiortc_offer.sdp");
  offer +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 "
      "0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\n";
  auto stack = Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
  ASSERT_TRUE(stack->add_track(testing::audio_track("mic", 42)));
  ASSERT_TRUE(stack->set_remote_description(stack->now(), RTCSessionDescription::offer(offer)));
  auto answer = stack->create_answer(std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  auto parsed = sdp::parse(answer->sdp).value();
  ASSERT_EQ(parsed.media.size(), 2u);
  const auto& audio = parsed.media[0];
  EXPECT_EQ(audio.formats, std::vector<std::string>{"96"});
  EXPECT_EQ(audio.attributes.value("rtpmap"), "96 opus/48000/2");
  EXPECT_EQ(audio.attributes.value("setup"), "active");
  EXPECT_TRUE(audio.attributes.has("sendrecv"));
  EXPECT_TRUE(audio.attributes.has("rtcp-mux"));
  const auto& data = parsed.media[1];
  EXPECT_EQ(data.port, 9);
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(data.mid(), "1");
  EXPECT_EQ(data.attributes.value("setup"), "active");
  EXPECT_EQ(data.attributes.value("sctp-port"), "5000");
  EXPECT_EQ(data.attributes.value("max-message-size"), "262144");
  EXPECT_TRUE(data.attributes.has("ice-ufrag"));
  EXPECT_TRUE(data.attributes.has("fingerprint"));
  // The offer bundles only its audio: so does the answer.
  EXPECT_EQ(parsed.attributes.value("group"), "BUNDLE 0");
  EXPECT_FALSE(stack->has_sctp_transport());
  ASSERT_TRUE(stack->set_local_description(stack->now(), *answer));
  ASSERT_TRUE(stack->has_sctp_transport());
  EXPECT_EQ(stack->sctp_transport()->state, SctpTransportState::Connecting);
  auto params = stack->get_send_parameters(RTCRtpSenderId{0}).value();
  ASSERT_EQ(params.rtp_parameters.codecs.size(), 1u);
  EXPECT_EQ(params.rtp_parameters.codecs[0].payload_type, 96);
}

}  // namespace
}  // namespace zelko::stack
