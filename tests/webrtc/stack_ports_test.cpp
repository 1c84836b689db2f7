// The real ports are views of one stack: what one port changes, every other
// port that asks about it sees, and answers two ports share agree.
#include "webrtc/peer_connection/stack_ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stack/config.hpp"

namespace zelko::webrtc {
namespace {

using ::testing::HasSubstr;

stack::StackConfig audio_config() {
  stack::StackConfig c;
  (void)c.media_engine.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111, ""},
                                      stack::MediaKind::Audio);
  // value() throws on failure, so a configuration that cannot be built stops the test here and not
  // at some later check.
  c.interceptors = stack::register_default_interceptors(c.media_engine, {}).value();
  return c;
}

// The codec fields repeat those registered in audio_config(), so change the two together. The SSRC
// is the caller's, which lets the test recognise its own track in the send parameters.
stack::TrackDescription mic(std::uint32_t ssrc) {
  stack::TrackCoding coding;
  coding.ssrc = ssrc;
  coding.codec = {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
  return stack::TrackDescription::make("zelko", "mic", "microphone", stack::MediaKind::Audio, {coding});
}

// The steps build on each other: the track comes first because its id is used throughout, the
// direction changes only after the send parameters are read, and the close comes last.
TEST(StackPorts, EveryPortSeesTheOneStack) {
  const wire::Instant start{};
  auto made = stack::Stack::create(start, audio_config());
  ASSERT_TRUE(made) << made.error().display();
  auto p = peer_connection::make_stack_ports(std::move(*made));

  // Compares addresses, not contents: two equal copies of the configuration would fail.
  EXPECT_EQ(&p.pump->get_configuration(), &p.session->get_configuration());

  auto sender = p.transceivers->add_track(mic(4321));
  ASSERT_TRUE(sender) << sender.error().display();
  ASSERT_EQ(p.transceivers->transceiver_count(), 1u);
  EXPECT_EQ(p.pump->transceiver(sender->index), p.transceivers->transceiver(sender->index));
  EXPECT_TRUE(p.pump->has_sender(*sender));
  EXPECT_TRUE(p.senders->has_sender(*sender));
  // A receiver id is made from the sender's index because both name a transceiver by position.
  // Only the agreement of the two ports is checked, not which answer they give.
  const stack::RTCRtpReceiverId receiver{sender->index};
  EXPECT_EQ(p.pump->has_receiver(receiver), p.receivers->has_receiver(receiver));
  auto parameters = p.senders->get_send_parameters(*sender);
  ASSERT_TRUE(parameters) << parameters.error().display();
  ASSERT_EQ(parameters->encodings.size(), 1u);
  EXPECT_EQ(parameters->encodings[0].coding.ssrc, 4321u);
  const auto codecs = [](const std::optional<stack::RTCRtpCapabilities>& c) {
    std::vector<std::string> names;
    if (c) {
      for (const auto& codec : c->codecs) names.push_back(codec.mime_type);
    }
    return names;
  };
  EXPECT_THAT(codecs(p.senders->get_capabilities(stack::MediaKind::Audio)),
              ::testing::Contains("audio/opus"));
  // Two empty lists would be equal as well; the check for Opus just above rules that out.
  EXPECT_EQ(codecs(p.senders->get_capabilities(stack::MediaKind::Audio)),
            codecs(p.receivers->get_capabilities(stack::MediaKind::Audio)));

  // Recvonly takes the sending half away, so the same id stops naming a sender while the
  // transceiver itself remains and still gives the offer its audio section.
  ASSERT_TRUE(p.transceivers->set_direction(sender->index, stack::RTCRtpTransceiverDirection::Recvonly));
  EXPECT_FALSE(p.senders->has_sender(*sender)) << "the sender port sees the transceiver port's change";
  EXPECT_FALSE(p.pump->has_sender(*sender));

  // Created before the offer, because the application section checked below is there for data
  // channels.
  auto channel = p.data_channels->create_data_channel("chat", {});
  ASSERT_TRUE(channel) << channel.error().display();
  EXPECT_TRUE(p.pump->has_data_channel(*channel));
  auto info = p.data_channels->data_channel(*channel);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "chat");

  auto offer = p.session->create_offer(std::nullopt);
  ASSERT_TRUE(offer) << offer.error().display();
  EXPECT_THAT(offer->sdp, HasSubstr("m=audio"));
  EXPECT_THAT(offer->sdp, HasSubstr("m=application"));
  // The offer is copied, not moved, since its text is read again below. With no answer applied,
  // the description stays pending.
  ASSERT_TRUE(p.session->set_local_description(start, *offer));
  EXPECT_TRUE(p.session->pending_local_description());
  EXPECT_EQ(p.pump->dtls_transport().state, p.transports->dtls_transport().state);
  // The credentials in the offer are the ones a peer would use, so the transport has to hold the
  // same pair.
  EXPECT_EQ(p.transports->ice_transport().local_parameters, stack::extract_ice_credentials(offer->sdp));

  ASSERT_TRUE(p.session->close());
  EXPECT_FALSE(p.transceivers->add_track(mic(99))) << "the transceiver port sees the session's close";
}

}  // namespace
}  // namespace zelko::webrtc
