// The call record's figures and the report texts read from them.
#include <gtest/gtest.h>

#include "voice/model/call_record.hpp"
#include "voice/model/report.hpp"

namespace zelko::voice::model {
namespace {

using namespace std::chrono_literals;
using engine::AudioHintKind;
using engine::AudioStats;
using engine::CandidateKind;
using engine::PeerRoute;
using engine::PeerStats;

// Turns a user id into the name the report texts print. Ids 1 and 2 have names here; a line about
// any other friend shows the number, as in "user#3 lost 33.3 %".
std::string name_of(UserId id) {
  switch (id.value()) {
    case 1:
      return "ann";
    case 2:
      return "bob";
    default:
      return "user#" + std::to_string(id.value());
  }
}

// gtest builds a new fixture for each test, so no call state passes from one TEST_F to the next.
// Times are given through at() as offsets from t0, so an expected duration is the difference of
// two offsets in the test body.
class CallReportTest : public ::testing::Test {
 protected:
  CallRecord call;
  Instant t0 = Instant{} + 1000s;
  Instant at(Duration d) const { return t0 + d; }
};

// One call with every kind of trouble, against golden figures and texts.
TEST_F(CallReportTest, ABusyCallGivesItsFiguresAndFindings) {
  call.start(t0);
  call.on_echo_guard(true, at(1s));
  call.on_echo_guard(false, at(4s));
  call.on_audio_stats(AudioStats{.frames = 200}, at(2s));  // too early: ignored
  // The first snapshot that counts is the starting point for this run of the audio. Its counters
  // are running totals, so what stands here is taken off the later ones: by 19 s the underruns
  // give 4 - 2 = 2 and the send drops 850 - 10 = 840. Designated initializers must follow the
  // order in which the fields are declared; those left out keep their defaults.
  call.on_audio_stats(AudioStats{.frames = 300,
                                 .underruns = 2,
                                 .capture_xruns = 1,
                                 .max_process_us = 800,
                                 .max_gap_us = 5000,
                                 .send_drops = 10,
                                 .bytes_encoded = 30000,
                                 .send_stalls = 1,
                                 .max_send_stall_us = 3000},
                      at(3s));
  // A hint stays open until nullopt ends it, so the silent microphone lasts from 5 s to 10 s, and
  // the starved audio further down from 30 s to 32 s.
  call.on_hint(AudioHintKind{AudioHintKind::Tag::SilentMic, ""}, at(5s));
  call.on_hint(std::nullopt, at(10s));
  call.on_echo_blame(UserId{2}, true, at(10s));
  call.on_upload_economy(true, at(10s));
  call.on_speakers_only(true, at(12s));
  call.on_speakers_only(false, at(14s));  // the microphone is back: its restart is expected
  call.on_audio_stats(AudioStats{.frames = 1900,
                                 .underruns = 4,
                                 .late_frames = 2,
                                 .capture_xruns = 3,
                                 .max_process_us = 900,
                                 .max_gap_us = 12000,
                                 .send_drops = 850,
                                 .bytes_encoded = 200000,
                                 .drift_drops = 5,
                                 .send_stalls = 2,
                                 .max_send_stall_us = 9000},
                      at(19s));
  // The frame count falls from 1900 to 100, which marks a new run whose counters begin again at
  // zero. This restart follows the microphone's return at 14 s and is not counted as a reopen. The
  // fall from 150 to 120 at 22 s has no such notice, so it makes up the single reopen expected
  // below.
  call.on_audio_stats(AudioStats{.frames = 100, .max_gap_us = 3000, .bytes_encoded = 10000}, at(20s));
  call.on_audio_stats(AudioStats{.frames = 150}, at(21s));
  call.on_audio_stats(AudioStats{.frames = 120}, at(22s));  // a restart nobody announced
  call.on_hint(AudioHintKind{AudioHintKind::Tag::Starved, "game.exe"}, at(30s));
  call.on_hint(std::nullopt, at(32s));
  call.on_echo_blame(UserId{2}, false, at(35s));
  call.on_loss_majority(true, at(40s));
  call.on_upload_economy(false, at(45s));
  call.on_hint(AudioHintKind{AudioHintKind::Tag::MicHearsSpeakers, ""}, at(50s));
  call.on_upload_economy(true, at(55s));  // still on at the end: not counted
  // A stall carries no time, only the device's name. The same name twice is two stalls, and the
  // texts list it twice.
  call.on_stalled("speakers");
  call.on_stalled("speakers");
  // The report keeps the largest value, 18, and neither the last one (9) nor the sum (39).
  for (std::uint32_t db : {12u, 18u, 9u}) call.on_echo_removed(db);

  // Unlike the audio snapshots, peer snapshots hold only what came since the one before, so they
  // are added up: 600 + 400 = 1000 received and 40 + 10 = 50 lost for ann. The route and the
  // buffer are not added but taken from the latest snapshot, where 4 frames of 10 ms give 40 ms.
  call.on_peer_stats(
      PeerStats{.user = UserId{1},
                .route = PeerRoute{"10.0.0.1:5000", 20, CandidateKind::Host, CandidateKind::ServerReflexive},
                .received = 600,
                .lost = 40,
                .concealed = 30,
                .recovered = 5,
                .missing_in_speech = 50,
                .red = 3,
                .late = 2,
                .buffer_frames = 6},
      at(25s));
  // Two losses are recorded and one is then moved to our side, which leaves one drop for ann and
  // one in our_side_drops. The silence is a single stretch all the same, from 26 s to the snapshot
  // with received packets at 38 s.
  call.on_link_lost(UserId{1}, at(26s));
  call.on_link_lost(UserId{1}, at(27s));  // down still: not heard from the first drop
  call.move_drop_to_our_side(UserId{1});
  call.on_peer_stats(
      PeerStats{.user = UserId{1},
                .route = PeerRoute{"10.0.0.9:3478", 80, CandidateKind::Relay, CandidateKind::Host},
                .received = 400,
                .lost = 10,
                .concealed = 10,
                .late = 1,
                .buffer_frames = 4},
      at(38s));
  call.on_peer_stats(PeerStats{.user = UserId{2},
                               .received = 2000,
                               .lost = 10,
                               .recovered = 20,
                               .missing_in_speech = 100,
                               .buffer_frames = 2},
                     at(38s));
  // The third run adds its totals from zero: capture xruns are (3 - 1) + 0 + 1 = 3, send drops 840
  // + 0 + 7 = 847, send stalls 1 + 0 + 3 = 4. Maxima are compared across the runs instead: the
  // longest gap is this run's 20000 us, given as 20 ms, while the longest send stall stays the
  // first run's 9000 us.
  call.on_audio_stats(AudioStats{.frames = 4100,
                                 .underruns = 1,
                                 .overruns = 1,
                                 .capture_xruns = 1,
                                 .output_xruns = 2,
                                 .max_process_us = 700,
                                 .max_gap_us = 20000,
                                 .send_drops = 7,
                                 .bytes_encoded = 410000,
                                 .max_capture_pause_us = 45000,
                                 .send_stalls = 3,
                                 .max_send_stall_us = 4000},
                      at(59s));

  // Finishing at 60 s closes the loss majority open since 40 s, which gives its 20 s. The upload
  // economy is treated differently: the stretch from 10 s to 45 s gives 35 s, and the 5 s open at
  // the end add nothing.
  const auto report = call.finish(at(60s));
  ASSERT_TRUE(report);
  EXPECT_FALSE(call.active());
  ASSERT_EQ(report->friends.size(), 2u);
  const auto& ann = report->friends[0];
  EXPECT_EQ(ann.user, UserId{1});
  EXPECT_EQ(ann.route, "relay, 80 ms");
  EXPECT_EQ(ann.received, 1000u);
  EXPECT_EQ(ann.lost, 50u);
  EXPECT_EQ(ann.concealed, 40u);
  EXPECT_EQ(ann.recovered, 5u);
  EXPECT_EQ(ann.missing_in_speech, 50u);
  EXPECT_EQ(ann.red, 3u);
  EXPECT_EQ(ann.late, 3u);
  EXPECT_EQ(ann.buffer_ms, 40u);
  EXPECT_EQ(ann.drops, 1u);
  EXPECT_EQ(ann.not_heard, 12s) << "from its first drop to the new connection's audio, ours or not";
  EXPECT_EQ(report->friends[1].route, "no route");

  EXPECT_EQ(report->length, 60s);
  EXPECT_EQ(report->echo_heard, 3s);
  EXPECT_EQ(report->silent_mic, 5s);
  EXPECT_EQ(report->starved, 2s);
  EXPECT_EQ(report->starved_app, "game.exe");
  EXPECT_EQ(report->mic_hears_speakers, 10s) << "an open hint counts up to the finish";
  EXPECT_EQ(report->speakers_only, 2s);
  EXPECT_EQ(report->loss_majority, 20s);
  EXPECT_EQ(report->upload_economy, 35s);
  EXPECT_EQ(report->echo_removed_db, 18u);
  ASSERT_EQ(report->echo_friends.size(), 1u);
  EXPECT_EQ(report->echo_friends[0], (std::pair<UserId, Duration>{UserId{2}, 25s}));

  // Two sessions were carried (3 s..19 s and 20 s..21 s), the third runs from 22 s.
  EXPECT_EQ(report->capture_xruns, 3u);
  EXPECT_EQ(report->output_xruns, 2u);
  EXPECT_EQ(report->underruns, 3u);
  EXPECT_EQ(report->overruns, 1u);
  EXPECT_EQ(report->drift_drops, 5u);
  EXPECT_EQ(report->late_frames, 2u);
  EXPECT_EQ(report->max_gap_ms, 20u);
  EXPECT_EQ(report->max_process_us, 900u);
  EXPECT_EQ(report->max_capture_pause_ms, 45u);
  EXPECT_EQ(report->send_stalls, 4u);
  EXPECT_EQ(report->max_send_stall_ms, 9u);
  EXPECT_EQ(report->send_drops, 847u);
  // The rate fits the last run's figures: 410000 bytes in 4100 frames of 10 ms are 3280000 bits in
  // 41 s, which is 80 kbps.
  EXPECT_DOUBLE_EQ(report->send_kbps, 80.0);
  EXPECT_EQ(report->reopens, 1u) << "the restart after the microphone came back was expected";
  EXPECT_EQ(report->our_side_drops, 1u);

  // Shares are taken of received plus lost. Missing in speech is 50 of 1050 (4.8 %) for ann and
  // 100 of 2010 (5.0 %) for bob, so both count for the downlink line. Bob's 10 lost of 2010 are
  // 0.5 % and get no line. The 11 glitches are 3 + 2 capture and output xruns, 3 underruns, 1
  // overrun and 2 late frames, without the 5 drift drops. The vectors are compared in order, so
  // the order of the findings is fixed too.
  EXPECT_EQ(report::detector_lines(*report, name_of),
            (std::vector<std::string>{
                "2 of 2 friends had over 3 % missing in speech: likely our own downlink",
                "most friends lost our voice for 35 s: likely our own uplink", "ann lost 4.8 %",
                "ann link dropped once", "ann not heard for 12 s", "11 device glitches",
                "bob's microphone returned the call (echo) for 25 s", "devices reopened once",
                "microphone sent only silence for 5 s", "microphone heard the speakers for 10 s",
                "audio starved for 2 s (game.exe in front)", "sound stalled 2 times (speakers, speakers)"}));
  // The summary draws on a different set of figures than the detector lines. It includes the 2 s
  // of speakers only and the 20 s of incoming loss, which give no line above, and leaves out lost
  // packets, link drops and reopens.
  EXPECT_EQ(
      report::glitch_summary(*report),
      "silent microphone 5 s, echo from a friend 25 s, microphone hears speakers 10 s, starved 2 s "
      "(game.exe), speakers only 2 s, incoming loss on most links 20 s, our upload could not keep up 35 s, "
      "stalls 2 (speakers, speakers)");
  EXPECT_TRUE(report::has_findings(*report));
}

// The call has a friend and lasts 30 s, so has_findings is false because nothing was found, not
// because the call was too short or had nobody in it. The first finish ends the record, which is
// why the second one returns an empty optional.
TEST_F(CallReportTest, AQuietCallHasNothingToSay) {
  call.start(t0);
  call.on_peer_stats(PeerStats{.user = UserId{1}, .received = 3000, .delivered = 3000}, at(1s));
  const auto report = call.finish(at(30s));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report::detector_lines(*report, name_of).empty());
  EXPECT_EQ(report::glitch_summary(*report), "nothing to say");
  EXPECT_FALSE(report::has_findings(*report));
  EXPECT_DOUBLE_EQ(report->send_kbps, 0.0) << "no audio snapshot";
  EXPECT_FALSE(call.finish(at(31s))) << "an inactive record makes no report";
}

// Our voice that never left our sockets (a cable out under one friend's link)
// is not reported as sent; with nobody to send to, the encoded rate stands.
TEST_F(CallReportTest, WhatWeSentCountsOnlyWhatLeftOurSockets) {
  for (const bool anyone : {true, false}) {
    // Both rounds use the same record, so start must clear the friends and packet counts of the
    // finished call. If they stayed, the second round would not get the plain encoded rate of 80.
    call.start(t0);
    call.on_audio_stats(AudioStats{.frames = 1000, .bytes_encoded = 100000}, at(5s));  // 80 kbps encoded
    if (anyone) {
      // Packets are summed over snapshots and friends: 300 + 200 + 100 went out and 400 did not.
      // That is 600 of 1000, so 60 % of the encoded 80 kbps, or 48, is reported as sent.
      call.on_peer_stats(PeerStats{.user = UserId{1}, .rtp_out = 300}, at(6s));
      call.on_peer_stats(PeerStats{.user = UserId{1}, .rtp_out = 200}, at(7s));
      call.on_peer_stats(PeerStats{.user = UserId{2}, .rtp_out = 100, .rtp_unsent = 400}, at(7s));
    }
    const auto report = call.finish(at(10s));
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(report->send_kbps, anyone ? 48.0 : 80.0);
  }
}

// One table row: the friends of a 60 s call and the exact detector lines they must give. An empty
// list of lines means the report has to stay silent.
struct FindingCase {
  const char* name;
  std::vector<FriendCallRow> rows;
  std::vector<std::string> lines;
};

class Findings : public ::testing::TestWithParam<FindingCase> {};

TEST_P(Findings, RowsGiveTheirLines) {
  CallReport r;
  r.length = 60s;
  r.friends = GetParam().rows;
  EXPECT_EQ(report::detector_lines(r, name_of), GetParam().lines);
}

// Builds a friend's row from the counts the findings depend on. The packets expected from that
// friend are received plus lost; missing and drops default to zero, so a case brings up only the
// finding it is about.
FriendCallRow row(std::int64_t user, std::uint64_t received, std::uint64_t lost, std::uint64_t missing = 0,
                  std::uint32_t drops = 0) {
  FriendCallRow r;
  r.user = UserId{user};
  r.received = received;
  r.lost = lost;
  r.missing_in_speech = missing;
  r.drops = drops;
  return r;
}

// A friend counts for the share findings from 500 expected packets: 299 + 200 = 499 is left out,
// 300 + 200 = 500 gives 40.0 %. The base is what was expected, not what arrived, so 27 received
// and 2339 lost is still named. The limit must be exceeded: 30 of 1000 is exactly 3 % and gives
// nothing, 40 of 1040 gives 3.8 %. Link drops need no such minimum. gtest puts each case's name
// into the test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, Findings,
    ::testing::Values(FindingCase{"one_friend_missing_is_no_downlink", {row(1, 1000, 0, 100)}, {}},
                      FindingCase{"two_of_three_missing",
                                  {row(1, 1000, 0, 100), row(2, 1000, 0, 100), row(3, 1000, 0, 0)},
                                  {"2 of 3 friends had over 3 % missing in speech: likely our own downlink"}},
                      FindingCase{"one_of_two_missing", {row(1, 1000, 0, 100), row(2, 1000, 0, 0)}, {}},
                      FindingCase{"a_short_call_is_never_named", {row(1, 299, 200)}, {}},
                      FindingCase{"five_hundred_expected_is_named", {row(1, 300, 200)}, {"ann lost 40.0 %"}},
                      FindingCase{"heavy_loss_is_named", {row(1, 27, 2339)}, {"ann lost 98.9 %"}},
                      FindingCase{"downlink_counts_friends_by_expected",
                                  {row(1, 1000, 0, 100), row(2, 1000, 0, 100), row(3, 400, 200)},
                                  {"2 of 3 friends had over 3 % missing in speech: likely our own downlink",
                                   "user#3 lost 33.3 %"}},
                      FindingCase{"downlink_leaves_out_short_calls",
                                  {row(1, 1000, 0, 100), row(2, 1000, 0, 100), row(3, 299, 200)},
                                  {"2 of 2 friends had over 3 % missing in speech: likely our own downlink"}},
                      FindingCase{"loss_share", {row(1, 1000, 40)}, {"ann lost 3.8 %"}},
                      FindingCase{"three_percent_is_not_over", {row(1, 970, 30)}, {}},
                      FindingCase{"drops",
                                  {row(1, 10, 0, 0, 1), row(2, 10, 0, 0, 3)},
                                  {"ann link dropped once", "bob link dropped 3 times"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same single stall is judged three times: at 19 s it is no finding, at 20 s it is, and
// without friends it is none again. The limits belong to has_findings; the length of the call and
// the friends are the only things changed between its checks.
TEST(CallReportTexts, FindingsNeedTwentySecondsAndAFriend) {
  CallReport r;
  r.friends = {FriendCallRow{.user = UserId{1}}};
  r.stalls = {"microphone"};
  r.length = 19s;
  EXPECT_FALSE(report::has_findings(r));
  r.length = 20s;
  EXPECT_TRUE(report::has_findings(r));
  EXPECT_EQ(report::detector_lines(r, name_of), std::vector<std::string>{"sound stalled once (microphone)"});
  EXPECT_EQ(report::glitch_summary(r), "stalls 1 (microphone)");
  r.friends.clear();
  EXPECT_FALSE(report::has_findings(r));
}

// Without a friend, the 10 s of silence and the 2 s of hearing the speakers give no line, while
// clipping and starving do. Once a friend is there, hearing the speakers is reported, but the
// silence is now down to 3 s, too short to be named; the busy call shows that 5 s is enough.
// Durations are cut to whole seconds, so 1500 ms reads as 1 s.
TEST(CallReportTexts, MicrophoneFindingsNeedAFriend) {
  CallReport r;
  r.length = 60s;
  r.silent_mic = 10s;
  r.mic_hears_speakers = 2s;
  r.clipping_mic = 1500ms;
  r.starved = 4s;
  EXPECT_EQ(report::detector_lines(r, name_of),
            (std::vector<std::string>{"microphone clipping for 1 s", "audio starved for 4 s"}));
  r.friends = {FriendCallRow{.user = UserId{1}}};
  r.silent_mic = 3s;
  EXPECT_EQ(report::detector_lines(r, name_of),
            (std::vector<std::string>{"microphone heard the speakers for 2 s", "microphone clipping for 1 s",
                                      "audio starved for 4 s"}));
}

TEST_F(CallReportTest, ARestartAfterADeviceSwitchIsNoReopen) {
  call.start(t0);
  call.on_audio_stats(AudioStats{.frames = 300}, at(3s));
  call.on_audio_stats(AudioStats{.frames = 900}, at(9s));
  // The announced switch excuses one restart, the fall from 900 to 100 frames. The next fall, from
  // 100 to 50, is no longer covered and counts as a reopen.
  call.on_devices_switched();
  call.on_audio_stats(AudioStats{.frames = 100}, at(10s));
  call.on_audio_stats(AudioStats{.frames = 50}, at(11s));
  EXPECT_EQ(call.finish(at(12s))->reopens, 1u);
}

// Our devices are down from their loss until a pipeline opened after it makes sound again: a
// failed reopen and an open whose speakers do not run yet belong to the same outage, a
// deliberate reopen is none, and an outage still on at the end counts up to it.
TEST_F(CallReportTest, DevicesAreDownFromTheirLossUntilAPipelineRunsAgain) {
  call.start(t0);
  call.on_audio_stats(AudioStats{.frames = 300}, at(3s));
  call.on_audio_stats(AudioStats{.frames = 600}, at(6s));
  call.on_devices_lost(at(6500ms));                           // the sound server went away
  // A second loss during an outage must not move its start, which stays at 6.5 s.
  call.on_devices_lost(at(6600ms));                           // and the first reopen failed
  call.on_audio_open(at(9s));                                 // open again, but nothing plays yet
  call.on_audio_stats(AudioStats{.frames = 15}, at(9100ms));  // too soon to tell
  call.on_audio_stats(AudioStats{.frames = 15}, at(10s));     // its queue filled, then nothing
  call.on_audio_stats(AudioStats{.frames = 40}, at(11s));     // a trickle is not running
  // From 40 to 140 frames is 100 frames of 10 ms, a full second of sound. The devices are
  // therefore taken as back one second before this snapshot, at 11 s, and the outage lasts 11 -
  // 6.5 = 4.5 s. In the second before, only 25 frames were made, which does not end it.
  call.on_audio_stats(AudioStats{.frames = 140}, at(12s));    // back, for the second it made
  call.on_audio_stats(AudioStats{.frames = 240}, at(13s));
  call.on_audio_open(at(14s));  // a reopen nobody had to make: no outage
  call.on_audio_stats(AudioStats{.frames = 100}, at(15s));
  call.on_devices_lost(at(20s));
  call.on_audio_open(at(20100ms));
  // 90 frames are 900 ms of sound, so it began at 20.2 s and this outage, which started at 20 s,
  // lasts 200 ms.
  call.on_audio_stats(AudioStats{.frames = 90}, at(21100ms));  // back 100 ms after the open
  call.on_devices_lost(at(40s));                               // gone for good
  const auto report = call.finish(at(50s));
  ASSERT_TRUE(report);
  // The last outage runs from 40 s to the finish at 50 s. The sum is 14.7 s, which the text cuts
  // to 14 s. The three reopens include the one at 14 s that belongs to no outage.
  EXPECT_EQ(report->devices_down, 4500ms + 200ms + 10s) << "back since the sound each pipeline made";
  EXPECT_EQ(report::detector_lines(*report, name_of),
            (std::vector<std::string>{"devices reopened 3 times",
                                      "our voice did not go out for 14 s: our sound devices were down"}));
  EXPECT_EQ(report::glitch_summary(*report), "nothing to say");
}

// The three causes of our voice not going out, and the lines they must give together. The gap
// comes last with a default, so cases that are not about it can leave it out.
struct SilentCase {
  const char* name;
  Duration devices_down;
  Duration speakers_only;
  std::vector<std::string> lines;
  std::uint64_t max_gap_ms = 0;  // between two frames of our audio
};

class OurVoiceNotOut : public ::testing::TestWithParam<SilentCase> {};

// More than a few seconds without our voice is a finding, with or without friends, and why.
TEST_P(OurVoiceNotOut, TellsHowLongAndWhy) {
  // The 35 s length is above the 20 s that has_findings asks for, so the last check depends on the
  // lines alone.
  CallReport r;
  r.length = 35s;
  r.devices_down = GetParam().devices_down;
  r.speakers_only = GetParam().speakers_only;
  r.max_gap_ms = GetParam().max_gap_ms;
  EXPECT_EQ(report::detector_lines(r, name_of), GetParam().lines);
  // The lines are checked once without friends and once with one, as they must not differ.
  // has_findings is checked only now, because it is false for a call without friends.
  r.friends = {FriendCallRow{.user = UserId{1}}};
  EXPECT_EQ(report::detector_lines(r, name_of), GetParam().lines);
  EXPECT_EQ(report::has_findings(r), !GetParam().lines.empty());
}

// Three seconds or a little more is still silent: 3900 ms down gives no line, 4 s does. Causes do
// not hide or merge with each other, so "both" gives two lines with the devices first. The gap is
// in milliseconds and is cut as well, 14007 to 14 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, OurVoiceNotOut,
    ::testing::Values(
        SilentCase{"three_seconds_down_are_a_reopen", 3900ms, 0s, {}},
        SilentCase{"down", 21s, 0s, {"our voice did not go out for 21 s: our sound devices were down"}},
        SilentCase{"three_seconds_without_a_microphone", 0s, 3s, {}},
        SilentCase{
            "speakers_only", 0s, 35s, {"our voice did not go out for 35 s: no microphone (speakers only)"}},
        SilentCase{"both",
                   4s,
                   12s,
                   {"our voice did not go out for 4 s: our sound devices were down",
                    "our voice did not go out for 12 s: no microphone (speakers only)"}},
        // A stop of the whole process shows only as the gap it left between our frames.
        SilentCase{"a_gap_under_a_second", 0s, 0s, {}, 999},
        SilentCase{
            "stood_still", 0s, 0s, {"our voice did not go out for 14 s: our audio stood still"}, 14007}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::voice::model
