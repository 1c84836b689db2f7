/*
 * Checks how command-line arguments turn into the settings of a call: output gain, simulated
 * network trouble, ICE servers and the engine's configuration. Cases build their arguments through
 * config_args, which runs the real parser. Some then overwrite fields of the parsed result, to
 * reach values or combinations without going through the flags. The mapping functions are called
 * directly and their results compared, so a changed default or precedence shows up here.
 */
#include "app/call_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/links/ice_settings.hpp"

using zelko::zelko_call::Args;
namespace zc = zelko::zelko_call;
namespace audio = zelko::audio;

namespace {

Args config_args(std::vector<std::string> extra) {
  // The login flags come first so that a case lists just the flags it is about. ADD_FAILURE
  // records a refused command line without returning, so the test goes on with default arguments
  // and is still reported as failed.
  std::vector<std::string> argv{"zelko-call", "--username", "ann", "--password", "pw"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = Args::parse_from(argv);
  if (auto* e = std::get_if<Args::Exit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<Args>(&r) ? std::get<Args>(r) : Args{};
}

}  // namespace

TEST(OutputGain, SilentEchoBackAndClamping) {
  // An empty gain means that none was asked for. --silent alone gives 0, adding --echo-back makes
  // it empty again, and an explicit --output-gain beats both. 1.7 is clamped to 1.
  struct Case {
    std::vector<std::string> args;
    std::optional<float> gain;
  } cases[] = {
      {{}, std::nullopt},
      {{"--silent"}, 0.0f},
      {{"--silent", "--echo-back=-12"}, std::nullopt},
      {{"--silent", "--echo-back=-12", "--output-gain", "0.5"}, 0.5f},
      {{"--output-gain", "1.7"}, 1.0f},
      {{"--output-gain", "0.25"}, 0.25f},
  };
  // The argument count labels a failing row. Three rows have two arguments; the gains in the
  // message tell them apart.
  for (const auto& c : cases) EXPECT_EQ(zc::output_gain_for(config_args(c.args)), c.gain) << c.args.size();
  Args negative = config_args({});
  negative.output_gain = -0.5f;
  EXPECT_EQ(zc::output_gain_for(negative), 0.0f);
  // NaN compares unequal to everything, itself included, so the check below passes only if it was
  // really replaced by 0.
  negative.output_gain = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(zc::output_gain_for(negative), 0.0f);
}

TEST(NetImpairmentFromArgs, LimitsAndWhatAsksForSomething) {
  Args a = config_args({});
  // Each value lies outside its range and lands on the nearest limit: loss 150 becomes 100, burst
  // 0.2 becomes 1 and duplication -3 becomes 0.
  a.net_loss = 150;
  a.net_burst = 0.2f;
  a.net_dup = -3;
  auto n = zc::net_impairment_from_args(a);
  EXPECT_EQ(n.loss_pct, 100.0f);
  EXPECT_EQ(n.burst, 1.0f);
  EXPECT_EQ(n.dup_pct, 0.0f);
  EXPECT_TRUE(n.asks_for_something());

  // The duplication of -3 set above still counts as 0, so the burst length is all that is left of
  // the changes.
  a.net_loss = 0;
  a.net_burst = 5;
  n = zc::net_impairment_from_args(a);
  EXPECT_EQ(n.burst, 5.0f);
  EXPECT_FALSE(n.asks_for_something()) << "a burst length alone asks for nothing";

  // A burst that is not a number falls back to 1, and jitter is enough to ask for something
  // without any loss.
  a.net_burst = std::numeric_limits<float>::quiet_NaN();
  a.net_jitter = 20;
  n = zc::net_impairment_from_args(a);
  EXPECT_EQ(n.burst, 1.0f);
  EXPECT_TRUE(n.asks_for_something());
}

TEST(IceOverrides, StunAndTurnFromTheCommandLine) {
  // No ICE flags give no value at all instead of a set of defaults, which leaves room for the
  // server's list.
  EXPECT_FALSE(zc::ice_overrides(config_args({})).has_value());

  // TURN alone keeps the built-in STUN server, and a missing user or password becomes an empty
  // string, not an error.
  const auto turn_only = zc::ice_overrides(config_args({"--turn", "turn:203.0.113.5:3478"}));
  ASSERT_TRUE(turn_only);
  EXPECT_EQ(turn_only->stun, std::vector<std::string>{std::string(zelko::voice::engine::kDefaultStunUrl)});
  ASSERT_TRUE(turn_only->turn);
  EXPECT_EQ(turn_only->turn->url, "turn:203.0.113.5:3478");
  EXPECT_EQ(turn_only->turn->username, "");
  EXPECT_EQ(turn_only->turn->credential, "");

  // Given STUN servers replace the built-in one and keep their order.
  const auto two_stun = zc::ice_overrides(
      config_args({"--stun", "stun:127.0.0.1:3478", "--stun", "stun:127.0.0.2:3479", "--force-relay"}));
  ASSERT_TRUE(two_stun);
  EXPECT_EQ(two_stun->stun, (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.2:3479"}));
  EXPECT_FALSE(two_stun->turn);
  EXPECT_TRUE(two_stun->force_relay);

  const auto with_creds = zc::ice_overrides(
      config_args({"--turn", "turn:203.0.113.5", "--turn-user", "u", "--turn-pass", "secret"}));
  ASSERT_TRUE(with_creds && with_creds->turn);
  EXPECT_EQ(with_creds->turn->username, "u");
  EXPECT_EQ(with_creds->turn->credential, "secret");
}

TEST(EngineConfigFromArgs, SourceChoice) {
  using Source = audio::AudioSource;
  EXPECT_EQ(zc::engine_config_from_args(config_args({})).source, Source{Source::Microphone{}});
  EXPECT_EQ(zc::engine_config_from_args(config_args({"--tone", "440"})).source, Source{Source::Tone{440}});
  EXPECT_EQ(zc::engine_config_from_args(config_args({"--talk", "220"})).source, Source{Source::Talk{220}});
  EXPECT_EQ(zc::engine_config_from_args(config_args({"--talk", "220", "--voiced"})).source,
            Source{Source::Voice{220}});
  // The sign is turned round: -12 on the command line is stored as 12. The outer parentheses keep
  // the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(zc::engine_config_from_args(config_args({"--echo-back=-12", "--echo-delay", "80"})).source,
            (Source{Source::EchoBack{80, 12.0f, false}}));
  // Without --echo-delay the delay is 80, and --silent sets the last field instead of choosing
  // another source.
  EXPECT_EQ(zc::engine_config_from_args(config_args({"--echo-back=-6", "--silent"})).source,
            (Source{Source::EchoBack{80, 6.0f, true}}));
  // --wav-in cannot be combined with the other sources on the command line, but outranks them here too.
  Args a = config_args({"--tone", "440"});
  a.wav_in = "/tmp/in.wav";
  EXPECT_EQ(zc::engine_config_from_args(a).source, Source{Source::Recorded{}});
}

TEST(EngineConfigFromArgs, PipelineFields) {
  // Pins the defaults that a call without flags gets; the second half checks flags against them.
  const auto plain = zc::engine_config_from_args(config_args({}));
  EXPECT_EQ(plain.prime_frames, 6u);
  EXPECT_FALSE(plain.input_device);
  EXPECT_TRUE(plain.pipeline.denoise);
  EXPECT_EQ(plain.pipeline.gate, audio::Gate::open());
  EXPECT_EQ(plain.pipeline.bitrate, 64000u);
  EXPECT_TRUE(plain.pipeline.jitter.is_auto());
  EXPECT_EQ(plain.pipeline.compressor, audio::Compressor::Light);
  EXPECT_EQ(plain.pipeline.leveling, audio::Leveling::Off);
  EXPECT_TRUE(plain.pipeline.echo_guard);
  EXPECT_TRUE(plain.pipeline.echo_cancel);
  EXPECT_FALSE(plain.pipeline.force_echo_leak);
  EXPECT_EQ(plain.pipeline.tuning.speak_threshold_dbfs, -34.0f);
  EXPECT_EQ(plain.pipeline.tuning.speak_hold_ms, 350.0f);

  const auto changed =
      zc::engine_config_from_args(config_args({"--no-denoise", "--vad", "--jitter", "4", "--no-echo-guard",
                                               "--no-echo-cancel", "--input", "USB", "--output", "Head"}));
  EXPECT_FALSE(changed.pipeline.denoise);
  // --vad takes no numbers on the command line, so 0.6 and 30 are its built-in values.
  EXPECT_EQ(changed.pipeline.gate, audio::Gate::vad(0.6f, 30));
  EXPECT_EQ(changed.pipeline.jitter, audio::JitterMode::fixed(4));
  EXPECT_FALSE(changed.pipeline.echo_guard);
  EXPECT_FALSE(changed.pipeline.echo_cancel);
  EXPECT_EQ(changed.input_device, "USB");
  EXPECT_EQ(changed.output_device, "Head");
}

TEST(IceSettings, CommandLineThenServerThenBuiltIn) {
  namespace engine = zelko::voice::engine;
  const std::vector<zelko::protocol::IceServer> servers{
      {{"stun:203.0.113.7:3478"}, std::nullopt, std::nullopt}};
  // The server's list is passed in as well, so this shows that the command line replaces it and is
  // not merged with it.
  EXPECT_EQ(zc::ice_settings(config_args({"--stun", "stun:127.0.0.1:3478"}), servers).stun,
            std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(zc::ice_settings(config_args({}), servers).stun.front(), "stun:203.0.113.7:3478");
  // With no server list the built-in STUN server remains, and --force-relay still comes through.
  const auto fallback = zc::ice_settings(config_args({"--force-relay"}), {});
  EXPECT_EQ(fallback.stun, std::vector<std::string>{std::string(engine::kDefaultStunUrl)});
  EXPECT_FALSE(fallback.turn);
  EXPECT_TRUE(fallback.force_relay);
}
