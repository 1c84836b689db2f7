/*
 * Checks SDP handling at three depths: parsing and writing text, reading a remote description out
 * of it, and a whole Stack that answers an offer. Inputs start from a small valid text, a fixture
 * file or a browser-shaped offer, and lines are added, cut or replaced to provoke one outcome at a
 * time. The Stack cases follow the order the negotiation needs: set the remote offer, create the
 * answer, parse its text to inspect it, then set it as the local description, after which the
 * negotiated transport and tracks can be examined.
 */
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

// Binary mode keeps the CR LF line ends that the byte-for-byte comparison and the search for a
// carriage return rely on. A file that cannot be opened yields an empty string rather than an
// error, so a wrong path shows up as a failed check in the caller.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ZELKO_SOURCE_DIR) + "/tests/stack/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text ends inside its audio section with a complete line. Appended attributes therefore
// belong to that section, and an appended m= line starts a second one. The digest mixes upper and
// lower case hex, and both must be accepted.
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
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

TEST(Sdp, AiortcOfferAndAnswerRoundTripByteForByte) {
  for (const char* name : {"aiortc_offer.sdp", "aiortc_answer.sdp"}) {
    SCOPED_TRACE(name);
    auto text = fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    auto parsed = sdp::parse(text);
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().text();
    // Equality with the input means that the parser must keep the order of the lines, along with
    // attributes it gives no meaning to, and that the writer adds nothing of its own.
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
  // 33 sections of 33 bytes each come to about 1 KiB, far below the size limit, so their number is
  // the reason for the refusal.
  for (int i = 0; i < 33; ++i) many_sections += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // Grows by lines of 1006 bytes, each well within the line limit, until the total passes
  // kMaxSdpBytes; the overall size is then what is at fault.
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
  // The prefix a=x: takes four bytes and the filler kMaxLineBytes - 4, so the line is exactly
  // kMaxLineBytes long without its CR LF: the line end does not count towards the limit.
  EXPECT_TRUE(sdp::parse(at_limit));
}

// Session-level credentials win over those of a section. User name and password are looked up
// separately: in the third case the active section gives only the password ap, and the inactive
// one supplies the missing user name i, giving the pair i and ap. With the password missing, or
// with text that is not SDP, there is no result instead of an error.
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
  // Codecs keep the order of the offer, and payload type numbers are the offerer's own choice:
  // Opus is 96 here and 111 in kMinimal.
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
  // The count of 12 covers a=rtcp-mux with its CR LF, and 18 below does the same for the ufrag
  // line. Taking out whole lines keeps the text well formed, so the refusal comes from the missing
  // attribute.
  no_mux.erase(no_mux.find("a=rtcp-mux\r\n"), 12);
  auto r = read_remote_description(no_mux);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("rtcp-mux"), std::string::npos);
  auto no_ice = text;
  // a=ice-pwd stays behind: half a pair of credentials counts as none.
  no_ice.erase(no_ice.find("a=ice-ufrag:abcd\r\n"), 18);
  EXPECT_FALSE(read_remote_description(no_ice));
  // A rejected section needs neither.
  EXPECT_TRUE(read_remote_description(text + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"));
}

TEST(RemoteDescription, RefusesFingerprintsTheHandshakeCouldNeverMatch) {
  const std::string good =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
  std::string base = kMinimal;
  // Removes the one fingerprint line: 22 characters of prefix, 95 of digest (32 bytes as two hex
  // digits each plus 31 colons) and 2 for the CR LF.
  base.erase(base.find("a=fingerprint:"), std::string("a=fingerprint:sha-256 ").size() + good.size() + 2);
  // With its prefix this makes a line of 3022 bytes, which the parser's line limit lets through,
  // so the digest check itself has to turn it down.
  std::string colons(3000, ':');
  // A hash this client cannot check is skipped, not fatal, as long as another one can be used: MD5
  // alone fails, MD5 next to SHA-256 passes. The hash name is matched without regard to case,
  // while the digest must have the right length and its colons; 64 hex digits in a row are
  // refused.
  const struct {
    const char* name;
    std::string lines;  // added to the audio section
    const char* error;  // empty: accepted
  } cases[] = {
      {"none", "", "has no a=fingerprint; this client needs DTLS"},
      {"not hex", "a=fingerprint:sha-256 ZZ:ZZ\r\n", "malformed sha-256 digest"},
      {"colons only", "a=fingerprint:sha-256 " + colons + "\r\n", "malformed sha-256 digest"},
      {"short digest", "a=fingerprint:sha-256 AB:CD:EF\r\n", "malformed sha-256 digest"},
      {"no colons", "a=fingerprint:sha-256 " + std::string(64, 'A') + "\r\n", "malformed sha-256 digest"},
      {"no digest", "a=fingerprint:sha-256\r\n", "not a hash name and a digest"},
      {"md5 only", "a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n",
       "has no a=fingerprint this client can check"},
      {"md5 beside sha-256",
       "a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=fingerprint:SHA-256 " + good +
           "\r\n",
       ""},
      {"sha-1", "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_remote_description(base + c.lines);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->media[0].fingerprints.empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // One at the session level serves every section; a rejected section needs none.
  auto session = base;
  // Placed before the first m= line, the attribute belongs to the session instead of the audio
  // section.
  session.insert(session.find("m=audio"), "a=fingerprint:sha-256 " + good + "\r\n");
  EXPECT_TRUE(read_remote_description(session));
  auto only_rejected = base;
  only_rejected.replace(only_rejected.find("m=audio 9"), 9, "m=audio 0");
  EXPECT_TRUE(read_remote_description(only_rejected));
}

TEST(RemoteDescription, ReadsDataChannelSectionsInBothForms) {
  struct Case {
    const char* section;
    bool data_channel;
    // Legacy is the form whose m= line names DTLS/SCTP and gives the SCTP port as its format, with
    // a matching a=sctpmap line; the newer form carries the port in a=sctp-port.
    bool legacy;
    std::uint16_t port;
    std::uint32_t max_message_size;
  };
  // Zero is treated differently by the two attributes: a=sctp-port:0 is unreadable and falls back
  // to 5000, while a=max-message-size:0 is a real value and stays 0. In the rows that are not data
  // channels the port and size keep their defaults, even where the m= line names 5002.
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

TEST(StackAnswer, AnOfferWithABadFingerprintIsRefusedWhenSet) {
  auto offer = fixture("aiortc_offer.sdp");
  // 22 is the length of the searched prefix, so the replacement starts at the digest and stops
  // before the carriage return, leaving the line end in place.
  const auto at = offer.find("a=fingerprint:sha-256 ") + 22;
  offer.replace(at, offer.find('\r', at) - at, "ZZ:ZZ");
  auto stack = Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
  auto r = stack->set_remote_description(stack->now(), RTCSessionDescription::offer(offer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a=fingerprint has a malformed sha-256 digest");
  EXPECT_EQ(stack->signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(stack->pending_remote_description());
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
  // Here the format is the SCTP port itself; the 9 in the port field only has to be nonzero to
  // show that the section is accepted.
  EXPECT_EQ(data.formats, std::vector<std::string>{"5000"});
  // The map repeats the offered port and protocol, but the last number is this side's own 1024,
  // not the 65535 of the offer.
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
  // Added before the offer is set, so the audio section has a local track to send and the answer
  // can say sendrecv.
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
  // The offered data section has no such line, so this is the size this side announces for itself,
  // not an echo.
  EXPECT_EQ(data.attributes.value("max-message-size"), "262144");
  // The data section is outside the bundle, so it cannot lean on the audio section's transport and
  // needs its own credentials and fingerprint.
  EXPECT_TRUE(data.attributes.has("ice-ufrag"));
  EXPECT_TRUE(data.attributes.has("fingerprint"));
  // The offer bundles only its audio: so does the answer.
  EXPECT_EQ(parsed.attributes.value("group"), "BUNDLE 0");
  // Creating an answer does not build the SCTP transport; that happens when the answer is set as
  // local description, and it starts as Connecting because no packet has been exchanged.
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

namespace zelko::stack {
namespace {

// An offer in the shape browsers write: BUNDLE over audio, video and data,
// extmap-allow-mixed, rtcp-rsize, RTX groups and a session-level fingerprint.
const char* kBrowserStyleOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 "
    "19:E2:1C:3B:4B:9F:81:E6:B8:5C:F4:A5:A8:D8:73:04:BB:05:2F:70:9F:04:A9:0E:05:E9:26:33:E8:70:88:A2\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xy12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream audio-track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=ssrc:1001 cname:browser\r\n"
    "a=ssrc:1001 msid:stream audio-track\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xy12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 2001 2002\r\n"
    "a=ssrc:2001 cname:browser\r\n"
    "a=ssrc:2002 cname:browser\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xy12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(StackAnswer, BrowserStyleOfferGetsAudioWithRedAndDataAndRejectsVideo) {
  auto stack = Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
  ASSERT_TRUE(stack->add_track(testing::audio_track("mic", 42)));
  auto r = stack->set_remote_description(stack->now(), RTCSessionDescription::offer(kBrowserStyleOffer));
  ASSERT_TRUE(r) << r.error().text();
  auto answer = stack->create_answer(std::nullopt).value();
  auto parsed = sdp::parse(answer.sdp).value();
  ASSERT_EQ(parsed.media.size(), 3u);
  // Of the five offered types only Opus and RED survive, in the offered order. RED's a=fmtp value
  // 111/111 points at the Opus payload type, so both must keep the offerer's numbers.
  EXPECT_EQ(parsed.media[0].formats, (std::vector<std::string>{"111", "63"}));
  EXPECT_EQ(parsed.media[0].attributes.values("fmtp"),
            (std::vector<std::string_view>{"111 minptime=10;useinbandfec=1", "63 111/111"}));
  EXPECT_EQ(parsed.media[0].attributes.value("extmap"),
            "3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  // A rejected section keeps its place in the answer with port 0, because answer sections are
  // matched to the offer by position. Its mid then drops out of the bundle group, which goes from
  // 0 1 2 to 0 2.
  EXPECT_EQ(parsed.media[1].port, 0) << "no video codec here";
  EXPECT_EQ(parsed.media[2].port, 9);
  EXPECT_EQ(parsed.media[2].protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(parsed.media[2].formats, std::vector<std::string>{"webrtc-datachannel"});
  EXPECT_EQ(parsed.media[2].attributes.value("mid"), "2");
  EXPECT_EQ(parsed.media[2].attributes.value("sctp-port"), "5000");
  EXPECT_EQ(parsed.attributes.value("group"), "BUNDLE 0 2");
  ASSERT_TRUE(stack->set_local_description(stack->now(), answer));
  // The receiver knows the browser's track and SSRC; RTX SSRCs are not streams.
  const auto& rx = stack->transceiver(0)->receiver->track;
  EXPECT_EQ(rx.track_id, "audio-track");
  EXPECT_EQ(rx.stream_id, "stream");
  EXPECT_EQ(rx.ssrcs(), std::vector<std::uint32_t>{1001});
  // The rejected section still has a transceiver at its own index, but neither 2001 nor 2002 is
  // kept on it.
  const auto* video = stack->transceiver(1);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->receiver->track.ssrcs(), std::vector<std::uint32_t>{}) << "rejected: no stream kept";
}

TEST(StackAnswer, OnlyTheFirstDataSectionOfAnOfferIsAccepted) {
  auto stack = Stack::create(std::chrono::steady_clock::now(), testing::audio_config()).value();
  ASSERT_TRUE(stack->add_track(testing::audio_track("mic", 42)));
  std::string offer = kBrowserStyleOffer;
  // The second data section has its own mid 3 and port 5001, so an answer that took the wrong one,
  // or let it overwrite the first, would show.
  offer +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Xy12\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=setup:actpass\r\n"
      "a=mid:3\r\n"
      "a=sctp-port:5001\r\n";
  auto r = stack->set_remote_description(stack->now(), RTCSessionDescription::offer(offer));
  ASSERT_TRUE(r) << r.error().text();
  auto answer = stack->create_answer(std::nullopt).value();
  auto parsed = sdp::parse(answer.sdp).value();
  ASSERT_EQ(parsed.media.size(), 4u);
  EXPECT_EQ(parsed.media[2].port, 9);
  EXPECT_EQ(parsed.media[2].attributes.value("sctp-port"), "5000");
  EXPECT_EQ(parsed.media[3].port, 0);
  EXPECT_EQ(parsed.media[3].protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(parsed.media[3].attributes.value("mid"), "3");
  EXPECT_EQ(parsed.attributes.value("group"), "BUNDLE 0 2");
  ASSERT_TRUE(stack->set_local_description(stack->now(), answer));
  // A later offer of ours keeps both places and the accepted section's mid.
  auto next = sdp::parse(stack->create_offer(std::nullopt).value().sdp).value();
  ASSERT_EQ(next.media.size(), 4u);
  EXPECT_EQ(next.media[2].port, 9);
  EXPECT_EQ(next.media[2].attributes.value("mid"), "2");
  EXPECT_EQ(next.media[3].port, 0);
  EXPECT_EQ(next.media[3].attributes.value("mid"), "3");
}

}  // namespace
}  // namespace zelko::stack
