/*
 * These tests drive the TURN client with no socket and no real clock: datagrams go in through
 * handle_read, time is passed as an argument, and requests, data and events are taken out of its
 * queues. Taking from a queue empties it, so a test must fetch a request before it can answer it,
 * and a later check sees just what was queued since. Replies are built from the client's own
 * request, because the transaction id has to match for the client to accept them. Many tests start
 * from an already allocated client and go on through its relay handle; the others walk the
 * allocation itself or check construction errors.
 */
#include "turn/client.hpp"

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "turn/turn_error.hpp"
#include "wire/channel_data.hpp"

namespace zelko::turn {
namespace {

using namespace testing;

// Allocation takes two requests: a bare one that draws a 401 with realm and nonce, then a signed
// one. The first must carry no username or integrity, since the long-term key cannot be computed
// before the realm is known.
TEST(TurnClient, AllocatesWithLongTermCredentials) {
  auto c = TurnClient::create(config(), wire::crypto::default_provider());
  ASSERT_TRUE(c);
  auto promised = c->allocate(t0());
  ASSERT_TRUE(promised);
  auto first = sent_messages(*c);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method(), static_cast<std::uint16_t>(stun::Method::Allocate));
  EXPECT_FALSE(first[0].has(stun::attr::kUsername));
  EXPECT_FALSE(first[0].has(stun::attr::kMessageIntegrity));
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(*stun::get_requested_transport(first[0]), 17);

  // A challenge whose id ends in 0xFF: the second Allocate's id ends in 0x00.
  TransactionId ff = first[0].transaction_id();
  ff.bytes[11] = 0xFF;
  auto patched = stun::MessageBuilder({stun::Method::Allocate, stun::MessageClass::ErrorResponse}, ff)
                     .add_error_code(401, "Unauthorized")
                     .add_realm(kRealm)
                     .add_nonce("abc")
                     .build();
  ASSERT_TRUE(c->handle_read(from(kServer, *patched, t0())));  // unknown id: only logged
  ASSERT_TRUE(c->handle_read(from(kServer, challenge(first[0], "abc"), t0())));
  auto second = sent_messages(*c);
  ASSERT_EQ(second.size(), 1u);
  // The id returned by allocate() is that of the second, signed request, although only the first
  // had been sent by then. A caller can therefore match the final event against it.
  EXPECT_EQ(second[0].transaction_id(), *promised);
  auto expected = first[0].transaction_id();
  // The second id is the first with one added to its last byte. The cast wraps modulo 256, so 0xFF
  // becomes 0x00 with no carry into the byte before it.
  expected.bytes[11] = static_cast<std::uint8_t>(expected.bytes[11] + 1);
  EXPECT_EQ(second[0].transaction_id(), expected);
  EXPECT_EQ(*stun::get_username(second[0]), "user");
  EXPECT_EQ(*stun::get_realm(second[0]), kRealm);
  EXPECT_EQ(*stun::get_nonce(second[0]), "abc");
  EXPECT_TRUE(second[0].check_integrity(key_for("user", "secret")));
  EXPECT_EQ(c->realm(), kRealm);

  // The success arrives at 10 ms, and the timers count from that moment, not from the time
  // allocate() was called.
  ASSERT_TRUE(c->handle_read(from(kServer, allocate_success(second[0]), at_ms(10))));
  auto ev = events(*c);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(as<event::Allocated>(ev[0]));
  EXPECT_EQ(as<event::Allocated>(ev[0])->id, *promised);
  EXPECT_EQ(as<event::Allocated>(ev[0])->relayed, kRelayed);
  EXPECT_TRUE(c->has_relay(kRelayed));
  EXPECT_EQ(c->poll_timeout(),
            at_ms(10) + std::chrono::seconds(120));  // permissions before the 300 s refresh
}

// An Allocate nobody answers, with the clock advancing in 1 ms steps: resent
// on the doubling schedule of the configured time-out (0 meaning 200 ms),
// then reported timed out once; nothing else goes out.
TEST(TurnClient, AnUnansweredAllocateIsResentThenTimesOut) {
  struct Row {
    std::uint64_t rto_ms;
    std::vector<std::int64_t> sends_ms;
    std::int64_t timed_out_ms;
  };
  // The gap doubles up to a ceiling of 1600 ms. With 200 ms the gaps are 200, 400, 800, then 1600;
  // with 1000 ms the second gap would be 2000 and is cut to 1600. There are seven sends, and the
  // time-out comes one more gap after the last: 6200 + 1600 = 7800, and 9000 + 1600 = 10600.
  const Row rows[] = {
      {0, {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {1000, {0, 1000, 2600, 4200, 5800, 7400, 9000}, 10600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "rto_ms " << row.rto_ms);
    auto cfg = config();
    cfg.rto_ms = row.rto_ms;
    auto c = TurnClient::create(cfg, wire::crypto::default_provider());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->allocate(t0()));
    std::vector<std::int64_t> sends_ms;
    std::optional<std::int64_t> timed_out_ms;
    std::optional<Bytes> first;
    // The loop runs well past both expected time-outs, so a late resend or a second report would
    // still be caught.
    for (std::int64_t ms = 0; ms <= 15000; ++ms) {
      c->handle_timeout(at_ms(ms));
      for (const auto& d : sent(*c)) {
        if (!first) first = d.payload;
        // A resend has to repeat the same bytes, transaction id included, so that an answer to an
        // earlier copy still matches.
        EXPECT_EQ(d.payload, *first) << "at " << ms << " ms";
        sends_ms.push_back(ms);
      }
      for (const auto& e : events(*c)) {
        // It names the request actually sent.
        const auto* t = std::get_if<event::TimedOut>(&e);
        // With no server answering, TimedOut is the one event allowed here; get_if gives null for
        // another kind, which ends the test.
        ASSERT_TRUE(t && first) << "at " << ms << " ms";
        // No challenge came, so the second request was never built. The event carries the id of
        // the first request, which is not the one allocate() returned.
        EXPECT_EQ(t->id, stun::Message::decode(*first)->transaction_id());
        EXPECT_FALSE(timed_out_ms) << "timed out twice";
        timed_out_ms = ms;
      }
    }
    EXPECT_EQ(sends_ms, row.sends_ms);
    // An empty optional compares unequal to a number, so this also fails when no time-out was
    // reported.
    EXPECT_EQ(timed_out_ms, row.timed_out_ms);
  }
}

TEST(TurnClient, FailedAllocationsReportTheirReason) {
  struct Case {
    const char* what;
    // Builds the reply to the second, signed Allocate; the first is answered with an ordinary
    // challenge in all the cases.
    std::function<Bytes(const stun::Message&)> second_answer;
    std::string text;
  };
  // During allocation a second challenge is final even when it brings a new nonce, 438 included.
  // This differs from Refresh, where a 438 with a new nonce is retried.
  const std::vector<Case> cases = {
      {"wrong password", [](const stun::Message& m) { return challenge(m, "n2", 401); },
       "Allocate error response (error 401: Unauthorized)"},
      {"stale nonce", [](const stun::Message& m) { return challenge(m, "n2", 438); },
       "Allocate error response (error 438: Stale Nonce)"},
      {"lifetime zero", [](const stun::Message& m) { return allocate_success(m, 0); },
       "Allocate success response carried LIFETIME=0; RFC 5766 §6.2 requires at least the default lifetime"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = TurnClient::create(config(), wire::crypto::default_provider());
    auto id = c->allocate(t0());
    ASSERT_TRUE(c->handle_read(from(kServer, challenge(sent_messages(*c).at(0)), t0())));
    // handle_read succeeds although the allocation failed: the failure travels as an event, so a
    // caller that looks at the return value alone would miss it.
    ASSERT_TRUE(c->handle_read(from(kServer, k.second_answer(sent_messages(*c).at(0)), t0()))) << k.what;
    auto ev = events(*c);
    ASSERT_EQ(ev.size(), 1u) << k.what;
    ASSERT_TRUE(as<event::AllocationFailed>(ev[0])) << k.what;
    EXPECT_EQ(as<event::AllocationFailed>(ev[0])->id, *id);
    EXPECT_EQ(as<event::AllocationFailed>(ev[0])->error.text(), k.text);
    EXPECT_EQ(c->relay_count(), 0u);
    EXPECT_TRUE(sent(*c).empty()) << k.what;  // nothing retried
  }
}

TEST(TurnClient, AChallengeWithoutAReadableNonceFailsTheFirstStep) {
  // 0xFF and 0xFE cannot occur in UTF-8, so the attribute is present but cannot be read as text.
  // It is added as raw bytes to get it into the message.
  const Bytes not_utf8{0xFF, 0xFE};
  for (bool has_nonce : {false, true}) {
    SCOPED_TRACE(has_nonce ? "nonce not UTF-8" : "no nonce");
    auto c = TurnClient::create(config(), wire::crypto::default_provider());
    ASSERT_TRUE(c->allocate(t0()));
    auto req = sent_messages(*c).at(0);
    stun::MessageBuilder b({stun::Method::Allocate, stun::MessageClass::ErrorResponse}, req.transaction_id());
    b.add_error_code(401, "Unauthorized").add_realm(kRealm);
    if (has_nonce) b.add(stun::attr::kNonce, not_utf8);
    ASSERT_TRUE(c->handle_read(from(kServer, *b.build(), t0())));
    auto ev = events(*c);
    ASSERT_EQ(ev.size(), 1u);
    // The failure comes before a second request exists, so the event names the first request's id,
    // not the one allocate() promised.
    EXPECT_EQ(as<event::AllocationFailed>(ev[0])->id, req.transaction_id());
    EXPECT_EQ(as<event::AllocationFailed>(ev[0])->error.text(),
              has_nonce ? "invalid utf-8 sequence in STUN text attribute" : "attribute not found");
    EXPECT_TRUE(sent(*c).empty());
  }
}

TEST(TurnClient, RefreshPeriodFollowsLifetimeAndInterval) {
  struct Case {
    std::uint32_t lifetime;
    std::optional<Duration> interval;
    Duration period;
  };
  // Without an interval the period is half the lifetime, 600 s giving 300 s; a set interval of 60
  // s replaces that. Half of 1 s would be 0 in whole seconds, and the expected period is 1 s
  // instead.
  for (const auto& k : {Case{600, std::nullopt, std::chrono::seconds(300)},
                        Case{600, std::chrono::seconds(60), std::chrono::seconds(60)},
                        Case{1, std::nullopt, std::chrono::seconds(1)}}) {
    SCOPED_TRACE(::testing::Message() << "lifetime " << k.lifetime << " s");
    auto cfg = config();
    cfg.refresh_interval = k.interval;
    auto a = allocated(cfg, k.lifetime);
    EXPECT_EQ(a.client.relay_state(kRelayed)->refresh_at, t0() + k.period);
    // The clock is put exactly on the deadline, so a timer must fire when the time equals it, not
    // just when it has passed.
    a.client.handle_timeout(t0() + k.period);
    auto msgs = sent_messages(a.client);
    // At 300 s the 120 s permission timer is due as well, but no permission is held, so the
    // Refresh goes out alone.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].method(), static_cast<std::uint16_t>(stun::Method::Refresh));
    EXPECT_EQ(*stun::get_lifetime(msgs[0]), k.lifetime);
    EXPECT_TRUE(msgs[0].check_integrity(key_for("user", "secret")));
  }
}

TEST(TurnClient, RefreshesNoPermissionsWhenItHasNone) {
  auto a = allocated();
  // The ticks at 120 s and 240 s both fall before 300 s, the refresh time of a 600 s lifetime, so
  // that a Refresh does not disturb the check.
  for (int i = 1; i <= 2; ++i) {
    a.client.handle_timeout(t0() + std::chrono::seconds(120 * i));
    EXPECT_TRUE(sent(a.client).empty());
  }
}

TEST(TurnClient, SendsThroughPermissionsAndChannels) {
  auto a = allocated();
  auto relay = a.client.relay(kRelayed);
  ASSERT_TRUE(relay);
  const Bytes data{1, 2, 3, 4, 5};
  // Callers tell the missing permission by its kind; the text is what a log shows.
  auto expect_refused = [&](const char* when) {
    SCOPED_TRACE(when);
    auto refused = relay->send_to(t0(), data, kPeer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_kind(refused.error()), ErrorKind::NoPermission);
    EXPECT_EQ(refused.error().text(), "unable to handle send-indication, no permission added");
  };
  expect_refused("permission never asked");
  auto perm_id = relay->create_permission(t0(), kPeer);
  // The result has two layers: the outer one tells whether the call failed, the inner one holds
  // the request's id, or nothing when no request was needed.
  ASSERT_TRUE(perm_id && *perm_id);
  expect_refused("permission asked, not granted yet");
  auto perms = sent_messages(a.client);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(*stun::get_xor_address(perms[0], stun::attr::kXorPeerAddress), kPeer);
  ASSERT_TRUE(a.client.handle_read(from(kServer, success(perms[0]), at_ms(1))));
  auto ev = events(a.client);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(as<event::PermissionGranted>(ev[0])->peer, kPeer);
  EXPECT_EQ(as<event::PermissionGranted>(ev[0])->id, **perm_id);
  EXPECT_FALSE(*relay->create_permission(at_ms(2), kPeer));  // held already

  // First send: a ChannelBind and a Send indication.
  ASSERT_TRUE(relay->send_to(at_ms(10), data, kPeer));
  auto out = sent_messages(a.client);
  // Data does not wait for the channel: the bind is queued first and the payload follows at once
  // as an indication.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].method(), static_cast<std::uint16_t>(stun::Method::ChannelBind));
  EXPECT_EQ(*stun::get_channel_number(out[0]), 0x4000);
  EXPECT_EQ(out[1].type(), (stun::MessageType{stun::Method::Send, stun::MessageClass::Indication}));
  EXPECT_EQ(Bytes(stun::get_data(out[1])->begin(), stun::get_data(out[1])->end()), data);
  // Within 5 s: another indication, no second bind.
  ASSERT_TRUE(relay->send_to(at_ms(20), data, kPeer));
  EXPECT_EQ(sent_messages(a.client).size(), 1u);
  // Bound: ChannelData, padded to whole words.
  ASSERT_TRUE(a.client.handle_read(from(kServer, success(out[0]), at_ms(30))));
  ASSERT_TRUE(relay->send_to(at_ms(40), data, kPeer));
  auto framed = sent(a.client);
  ASSERT_EQ(framed.size(), 1u);
  // The header is channel 0x4000 and length 5, which leaves the padding out. Four header bytes and
  // five of data make 9, so three zeros bring the total to 12.
  EXPECT_EQ(framed[0].payload, (Bytes{0x40, 0x00, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  // After 300 s the binding is refreshed while data keeps flowing as ChannelData.
  ASSERT_TRUE(relay->send_to(at_ms(30) + std::chrono::seconds(301), data, kPeer));
  auto later = sent(a.client);
  // No handle_timeout was called, so it is the send itself that notices the binding's age and
  // queues the new bind ahead of the data.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_TRUE(stun::Message::decode(later[0].payload));
  EXPECT_TRUE(wire::parse_channel_data(later[1].payload));
}

TEST(TurnClient, SortsInboundDatagrams) {
  auto a = allocated();
  auto relay = a.client.relay(kRelayed);
  ASSERT_TRUE(relay->create_permission(t0(), kPeer));
  ASSERT_TRUE(a.client.handle_read(from(kServer, success(sent_messages(a.client).at(0)), t0())));
  ASSERT_TRUE(relay->send_to(t0(), Bytes{1}, kPeer));
  auto bind = sent_messages(a.client).at(0);
  ASSERT_TRUE(a.client.handle_read(from(kServer, success(bind), t0())));
  // Throws away the events of the set-up, so that the counts below cover inbound data alone.
  events(a.client);

  // Bound channel 0x4000: empty and padded ChannelData.
  ASSERT_TRUE(a.client.handle_read(from(kServer, {0x40, 0x00, 0, 0}, t0())));
  // The length field says 3, so the last zero is padding and must not reach the caller.
  ASSERT_TRUE(a.client.handle_read(from(kServer, {0x40, 0x00, 0, 3, 7, 8, 9, 0}, t0())));
  auto ev = events(a.client);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(as<event::PeerData>(ev[0])->data.empty());
  EXPECT_EQ(as<event::PeerData>(ev[0])->channel, 0x4000);
  EXPECT_EQ(as<event::PeerData>(ev[1])->data, (Bytes{7, 8, 9}));
  EXPECT_EQ(as<event::PeerData>(ev[1])->from, kPeer);

  // 0x4001 is a valid channel number that was not bound, which is an error rather than a silent
  // drop.
  EXPECT_EQ(a.client.handle_read(from(kServer, {0x40, 0x01, 0, 0}, t0())).error().text(),
            "no binding found for channel");
  EXPECT_TRUE(a.client.handle_read(from(kServer, Bytes(19, 0), t0())));     // too short for STUN: ignored
  EXPECT_TRUE(a.client.handle_read(from(kServer, {0x80, 0, 0, 0}, t0())));  // not a channel number
  // ChannelData from anyone but the server is dropped.
  ASSERT_TRUE(a.client.handle_read(from(kPeer, {0x40, 0x00, 0, 1, 9, 0, 0, 0}, t0())));
  EXPECT_TRUE(events(a.client).empty());

  auto indication = [&](const SocketAddr& peer, bool with_peer = true) {
    stun::MessageBuilder b({stun::Method::Data, stun::MessageClass::Indication}, TransactionId::random());
    if (with_peer) b.add_xor_address(stun::attr::kXorPeerAddress, peer);
    return *b.add_data(Bytes{4, 2}).add_fingerprint().build();
  };
  ASSERT_TRUE(a.client.handle_read(from(kServer, indication(kPeer), t0())));
  ev = events(a.client);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(as<event::PeerData>(ev[0])->data, (Bytes{4, 2}));
  // Data that came in an indication has no channel, which lets a caller tell the two paths apart.
  EXPECT_FALSE(as<event::PeerData>(ev[0])->channel);
  // Unpermitted peers and other senders are dropped; a missing peer address is an error.
  ASSERT_TRUE(a.client.handle_read(from(kServer, indication(addr("127.0.0.2:6000")), t0())));
  ASSERT_TRUE(a.client.handle_read(from(kPeer, indication(kPeer), t0())));
  EXPECT_TRUE(events(a.client).empty());
  EXPECT_FALSE(a.client.handle_read(from(kServer, indication(kPeer, false), t0())));
  EXPECT_TRUE(events(a.client).empty());

  auto request = *stun::MessageBuilder(stun::kBindingRequest, TransactionId::random()).build();
  auto err = a.client.handle_read(from(kServer, request, t0()));
  ASSERT_FALSE(err);
  // Just the start of the text is compared, as the request's id is random.
  EXPECT_TRUE(err.error().text().starts_with("ErrUnexpectedStunrequestMessage : Binding request"));
}

TEST(TurnClient, RefusesNonStunFromTheStunServer) {
  auto cfg = config();
  cfg.stun_server = "127.0.0.1:3479";
  auto c = TurnClient::create(cfg, wire::crypto::default_provider());
  ASSERT_TRUE(c);
  // The server is matched by address and port together: the same bytes from port 3480 below are
  // ignored without an error.
  EXPECT_EQ(c->handle_read(from(addr("127.0.0.1:3479"), {0x80, 0, 0, 0}, t0())).error().text(),
            "non-STUN message from STUN server");
  EXPECT_TRUE(c->handle_read(from(addr("127.0.0.1:3480"), {0x80, 0, 0, 0}, t0())));
  EXPECT_FALSE(c->poll_timeout());
}

TEST(TurnClient, RetriesAStaleNonceOnlyWithANewOneAndAtMostTwice) {
  auto a = allocated();
  auto relay = a.client.relay(kRelayed);
  ASSERT_TRUE(relay->release(t0()));
  // Releasing is a Refresh that asks for lifetime 0, so it follows the same retry rules as other
  // Refresh requests.
  auto req = sent_messages(a.client).at(0);
  EXPECT_EQ(*stun::get_lifetime(req), 0u);
  // New nonce: retried, still asking for lifetime 0, with the new nonce.
  ASSERT_TRUE(a.client.handle_read(from(kServer, challenge(req, "n2", 438), t0())));
  auto retry = sent_messages(a.client).at(0);
  EXPECT_EQ(*stun::get_lifetime(retry), 0u);
  EXPECT_EQ(*stun::get_nonce(retry), "n2");
  // The same nonce again: not retried, reported as an error.
  auto same = a.client.handle_read(from(kServer, challenge(retry, "n2", 438), t0()));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "Refresh error response (error 438: Stale Nonce)");
  EXPECT_TRUE(sent(a.client).empty());

  // Fresh nonces each time: two retries, then the third 438 is an error.
  ASSERT_TRUE(relay->refresh(t0(), std::chrono::seconds(600)));
  auto r = sent_messages(a.client).at(0);
  ASSERT_TRUE(a.client.handle_read(from(kServer, challenge(r, "n3", 438), t0())));
  r = sent_messages(a.client).at(0);
  ASSERT_TRUE(a.client.handle_read(from(kServer, challenge(r, "n4", 438), t0())));
  r = sent_messages(a.client).at(0);
  EXPECT_FALSE(a.client.handle_read(from(kServer, challenge(r, "n5", 438), t0())));
  EXPECT_TRUE(sent(a.client).empty());
  // The nonce of the refused third challenge is not stored.
  EXPECT_EQ(a.client.relay_state(kRelayed)->nonce, "n4");
}

TEST(TurnClient, ReleaseDropsTheRelay) {
  auto a = allocated();
  ASSERT_TRUE(a.client.relay(kRelayed)->release(t0()));
  ASSERT_TRUE(a.client.handle_read(from(kServer, success(sent_messages(a.client).at(0), 0), t0())));
  EXPECT_FALSE(a.client.has_relay(kRelayed));
  EXPECT_EQ(a.client.relay(kRelayed).error().text(), "Stream not existed");
  // With the relay gone, its refresh and permission timers must go too, or the caller would keep
  // waking for nothing.
  EXPECT_FALSE(a.client.poll_timeout());
}

TEST(TurnClient, PermissionRefreshFailureForSeveralPeersKeepsThemAll) {
  auto a = allocated();
  auto relay = a.client.relay(kRelayed);
  const auto other = addr("127.0.0.1:6001");
  ASSERT_TRUE(relay->create_permission(t0(), kPeer));
  ASSERT_TRUE(relay->create_permission(t0(), other));
  for (const auto& m : sent_messages(a.client))
    ASSERT_TRUE(a.client.handle_read(from(kServer, success(m), t0())));
  events(a.client);
  a.client.handle_timeout(t0() + std::chrono::seconds(120));
  auto refresh = sent_messages(a.client);
  // The permissions were asked for in separate requests, but are renewed together in one that
  // lists both peers.
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(std::count_if(refresh[0].attributes().begin(), refresh[0].attributes().end(),
                          [](const auto& at) { return at.type == stun::attr::kXorPeerAddress; }),
            2);
  ASSERT_TRUE(a.client.handle_read(from(kServer, challenge(refresh[0], "n1", 403), t0())));
  EXPECT_TRUE(events(a.client).empty());
  // The 403 does not say which peer it concerns, so dropping either permission could cut off one
  // that is still good.
  EXPECT_EQ(a.client.relay_state(kRelayed)->permissions.size(), 2u);
}

TEST(TurnClient, NewCredentialsSignTheNextRequest) {
  auto a = allocated();
  ASSERT_TRUE(a.client.set_credentials("other", "pass2"));
  ASSERT_TRUE(a.client.refresh_all(t0()));
  auto req = sent_messages(a.client).at(0);
  EXPECT_EQ(*stun::get_username(req), "other");
  // The nonce from the earlier challenge stays in use: changing the credentials needs no new
  // challenge, just a new key.
  EXPECT_EQ(*stun::get_nonce(req), "n1");
  EXPECT_TRUE(req.check_integrity(key_for("other", "pass2")));
}

TEST(TurnClient, KeepsCredentialsOutOfItsDebugForm) {
  auto cfg = config();
  cfg.username = "alice-user";
  cfg.password = "hunter2-secret";
  const auto text = cfg.debug_text();
  EXPECT_EQ(text.find("alice-user"), std::string::npos);
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  // The mark must be present, so text that simply leaves the fields out would not pass.
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
}

TEST(TurnClient, ConstructionErrors) {
  auto cfg = config();
  cfg.turn_server = "127.0.0.1";
  EXPECT_EQ(TurnClient::create(cfg, wire::crypto::default_provider()).error().text(),
            "failed to parse address");
  cfg.turn_server = "[::1]:3478";  // no IPv6 address for an IPv4 socket
  EXPECT_EQ(TurnClient::create(cfg, wire::crypto::default_provider()).error().text(),
            "failed to parse address");
  auto none = config();
  none.turn_server.clear();
  auto c = TurnClient::create(none, wire::crypto::default_provider());
  // An empty server address is accepted at construction; the refusal comes at allocate().
  ASSERT_TRUE(c);
  auto refused = c->allocate(t0());
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_kind(refused.error()), ErrorKind::NoTurnServer);
  EXPECT_EQ(refused.error().text(), "allocations must not be created with nil turnSocket");
  // The same words made elsewhere are not a TURN case.
  EXPECT_EQ(error_kind(Error(refused.error().text())), std::nullopt);
}

TEST(BindingManager, WrapsAfterTheLastChannel) {
  BindingManager m;
  // This takes all 16384 channel numbers, with the port making each peer's address distinct. The
  // next would be 0x8000, outside the range, so counting returns to 0x4000.
  for (std::uint32_t n = 0x4000; n <= 0x7FFF; ++n)
    m.create(t0(), SocketAddr{wire::IpAddr::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(n)});
  EXPECT_EQ(m.next_number(), 0x4000);
}

}  // namespace
}  // namespace zelko::turn
