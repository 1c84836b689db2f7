/*
 * Pins down how the command line of zelko-call is parsed: defaults, accepted forms, the exact text
 * of refusals, and the wiping of secrets from the argument vector. Most checks go through run(),
 * which puts a valid login in front of the words under test, and then through ok() or refused(),
 * which unwrap the expected side of the result. Error texts are compared in full, so a changed
 * wording in the parser shows up here.
 */
#include "app/args.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

using ::testing::HasSubstr;
using zelko::zelko_call::Args;

namespace {

// Passing false for with_login leaves out the required options, for tests about their absence or
// about help. The program name is a full path, while the usage line that refused() expects shows
// only its last part.
std::variant<Args, Args::Exit> run(std::vector<std::string> extra, bool with_login = true) {
  std::vector<std::string> argv{"/usr/local/bin/zelko-call"};
  if (with_login) argv.insert(argv.end(), {"--username", "ann", "--password", "pw"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Args::parse_from(argv);
}

// A refusal is recorded as a failure along with the parser's text, then default Args are returned,
// so the caller's remaining comparisons still run.
Args ok(std::vector<std::string> extra) {
  auto r = run(std::move(extra));
  if (auto* e = std::get_if<Args::Exit>(&r)) ADD_FAILURE() << e->text;
  return std::get_if<Args>(&r) ? std::get<Args>(r) : Args{};
}

// Checks what refusals have in common, which is status 2, output not meant for stdout and the
// usage tail, and returns the message in front of that tail.
std::string refused(std::vector<std::string> extra, bool with_login = true) {
  auto r = run(std::move(extra), with_login);
  auto* e = std::get_if<Args::Exit>(&r);
  if (e == nullptr) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  EXPECT_EQ(e->status, 2);
  EXPECT_FALSE(e->to_stdout);
  EXPECT_THAT(e->text,
              HasSubstr("\n\nUsage: zelko-call [OPTIONS] --username <USERNAME> --password <PASSWORD>\n\n"
                        "For more information, try '--help'.\n"));
  // Cuts at the first blank line rather than the first line end, because the message about missing
  // arguments lists each one on a line of its own.
  return e->text.substr(0, e->text.find('\n') == std::string::npos ? e->text.size() : e->text.find("\n\n"));
}

}  // namespace

TEST(Args, HelpScreenIsTheGoldenTextOnStdoutWithStatusZero) {
  // The path is built from the source directory, so the test does not depend on where it is
  // started. A file that cannot be opened leaves the golden text empty, and the comparison fails.
  std::ifstream in(std::string(ZELKO_SOURCE_DIR) + "/tests/app/golden/help.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Run without a login to show that help wins over the missing required options.
    auto r = run({flag}, false);
    auto* e = std::get_if<Args::Exit>(&r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 0);
    EXPECT_TRUE(e->to_stdout);
    EXPECT_EQ(e->text, golden.str());
  }
}

TEST(Args, DefaultsWithOnlyTheRequiredOptions) {
  Args a = ok({});
  EXPECT_EQ(a.server, "http://127.0.0.1:8080");
  EXPECT_EQ(a.username, "ann");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.seconds, 30u);
  EXPECT_EQ(a.echo_delay, 80u);
  EXPECT_FALSE(a.expect_peers);
  EXPECT_EQ(a.say_repeat, 1u);
  EXPECT_EQ(a.drop_for, 10u);
  EXPECT_EQ(a.wav_gain, 0.0f);
  EXPECT_EQ(a.net_burst, 1.0f);
  EXPECT_EQ(a.net_seed, 1u);
  EXPECT_FALSE(a.reconnect || a.vad || a.list_devices || a.force_relay);
  EXPECT_TRUE(a.stun.empty() && a.remember_relayed.empty());
  // These have to be unset, not merely zero or empty: an empty --invite counts as given in the
  // next test.
  EXPECT_FALSE(a.invite || a.tone || a.loss || a.fake_candidate || a.drop_after || a.jitter);
}

TEST(Args, ValueKindsAndForms) {
  EXPECT_EQ(ok({"--seconds=+5"}).seconds, 5u);
  // The largest 64-bit value, 2^64 - 1. One more is refused in the table of refusals.
  EXPECT_EQ(ok({"--seconds", "18446744073709551615"}).seconds, 18446744073709551615ull);
  // The largest 32-bit value, with the same kind of partner in the refusals.
  EXPECT_EQ(ok({"--net-delay", "4294967295"}).net_delay, 4294967295u);
  // The upper bound itself is allowed; 1001 is refused further down.
  EXPECT_EQ(ok({"--echo-delay", "1000"}).echo_delay, 1000u);
  EXPECT_EQ(ok({"--loss", "2.5"}).loss, 2.5f);
  // The value is joined with '=' because it starts with a dash. A negative loss parses and is kept
  // as it is.
  EXPECT_EQ(ok({"--loss=-5"}).loss, -5.0f);
  EXPECT_EQ(ok({"--net-loss", "1e1"}).net_loss, 10.0f);
  // The highest frequency accepted; 20000.5 is refused below.
  EXPECT_EQ(ok({"--tone", "20000"}).tone, 20000.0f);
  EXPECT_EQ(ok({"--talk", "0.5"}).talk, 0.5f);
  // The text is kept exactly as typed, with its spaces and plus sign, although it has to parse as
  // two numbers.
  EXPECT_EQ(ok({"--pause-cycle", " +1500 :0"}).pause_cycle, " +1500 :0");
  EXPECT_EQ(ok({"--output-gain=-1"}).output_gain, -1.0f);
  EXPECT_EQ(ok({"--invite", ""}).invite, "");
  // Only the first '=' separates name from value, so later ones stay in the value.
  EXPECT_EQ(ok({"--server=http://h:1/x=y"}).server, "http://h:1/x=y");
  EXPECT_EQ(ok({"--wav-out", "mix-\xff.wav"}).wav_out, "mix-\xff.wav");  // paths are bytes
  EXPECT_EQ(ok({"--fake-candidate", "10.1.2.3"}).fake_candidate, "10.1.2.3");
  EXPECT_EQ(ok({"--fake-candidate", "fd00::1"}).fake_candidate, "fd00::1");
  EXPECT_EQ(ok({"--stun", "a", "--stun", "b"}).stun, (std::vector<std::string>{"a", "b"}));
  // Commas and repetition both add to the list, in the order given.
  EXPECT_EQ(ok({"--remember-relayed", "5,7", "--remember-relayed=-9"}).remember_relayed,
            (std::vector<std::int64_t>{5, 7, -9}));
  // Here -3 is accepted as a separate word, whereas --output-gain followed by -1 is refused for
  // want of a value. --wav-in is present because --wav-gain requires it.
  Args w = ok({"--wav-in", "x.wav", "--wav-gain", "-3"});
  EXPECT_EQ(w.wav_gain, -3.0f);
  EXPECT_EQ(w.wav_in, "x.wav");
  Args f = ok({"--vad", "--reconnect", "--voiced", "--talk", "220"});
  EXPECT_TRUE(f.vad && f.reconnect && f.voiced);
  EXPECT_EQ(f.talk, 220.0f);
}

TEST(Args, RefusalsWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Each entry adds its words to a valid login, so the expected message is about those words
  // alone. The groups are repeated options, missing or surplus values, numbers just past their
  // range or badly formed, options that exclude or require each other, unknown words, and bytes
  // that are not UTF-8. Such bytes appear escaped in the message, as in \x{c3}. Despite its name,
  // first_line can span several lines, as it does for a missing required argument.
  const std::vector<Case> cases = {
      {{"--seconds", "5", "--seconds", "6"},
       "error: the argument '--seconds <SECONDS>' cannot be used multiple times"},
      {{"--vad", "--vad"}, "error: the argument '--vad' cannot be used multiple times"},
      {{"--vad=true"}, "error: unexpected value 'true' for '--vad' found; no more were expected"},
      {{"--loss"}, "error: a value is required for '--loss <LOSS>' but none was supplied"},
      {{"--output-gain", "-1"},
       "error: a value is required for '--output-gain <OUTPUT_GAIN>' but none was supplied"},
      {{"--net-delay", "4294967296"},
       "error: invalid value '4294967296' for '--net-delay <NET_DELAY>': 4294967296 is not in "
       "0..=4294967295"},
      {{"--net-jitter=-1"},
       "error: invalid value '-1' for '--net-jitter <NET_JITTER>': -1 is not in 0..=4294967295"},
      {{"--seconds", "abc"},
       "error: invalid value 'abc' for '--seconds <SECONDS>': invalid digit found in string"},
      {{"--seconds=-0"},
       "error: invalid value '-0' for '--seconds <SECONDS>': invalid digit found in string"},
      {{"--seconds", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--seconds <SECONDS>': number too large to fit in "
       "target type"},
      {{"--tone", "0x10"}, "error: invalid value '0x10' for '--tone <TONE>': invalid float literal"},
      {{"--fake-candidate", "example.org"},
       "error: invalid value 'example.org' for '--fake-candidate <FAKE_CANDIDATE>': invalid IP address "
       "syntax"},
      {{"--remember-relayed", "5,x"},
       "error: invalid value '5,x' for '--remember-relayed <REMEMBER_RELAYED>': invalid digit found in "
       "string"},
      {{"--tone", "440", "--talk", "220"},
       "error: the argument '--tone <TONE>' cannot be used with '--talk <TALK>'"},
      {{"--talk", "1", "--echo-back", "6"},
       "error: the argument '--talk <TALK>' cannot be used with '--echo-back <ECHO_BACK>'"},
      {{"--echo-back", "6", "--wav-in", "a.wav"},
       "error: the argument '--echo-back <ECHO_BACK>' cannot be used with '--wav-in <WAV_IN>'"},
      {{"--voiced"}, "error: the following required arguments were not provided:\n  --talk <TALK>"},
      {{"--wav-gain", "-3"},
       "error: the following required arguments were not provided:\n  --wav-in <WAV_IN>"},
      {{"--nope"}, "error: unexpected argument '--nope' found"},
      {{"stray"}, "error: unexpected argument 'stray' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"--say", "caf\xc3"}, "error: invalid value 'caf\\x{c3}' for '--say <SAY>': invalid UTF-8"},
      {{"--channel=\xff"}, "error: invalid value '\\x{ff}' for '--channel <CHANNEL>': invalid UTF-8"},
      {{"--chan\xffnel", "x"}, "error: unexpected argument '--chan\\x{ff}nel' found"},
      {{"stray\xff"}, "error: unexpected argument 'stray\\x{ff}' found"},
  };
  // The first word labels a failing case, so an entry needs at least one.
  for (const auto& c : cases) EXPECT_EQ(refused(c.args), c.first_line) << c.args.front();
  EXPECT_EQ(
      refused({}, false),
      "error: the following required arguments were not provided:\n  --username <USERNAME>\n  --password "
      "<PASSWORD>");
  // Only the option that is still missing is listed, not the one supplied.
  EXPECT_EQ(refused({"--password", "x"}, false),
            "error: the following required arguments were not provided:\n  --username <USERNAME>");
}

// Builds the name an option has in error messages: "echo-back" becomes "--echo-back <ECHO_BACK>".
std::string shown(std::string_view option) {
  std::string name(option);
  for (char& ch : name)
    ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return fmt::format("--{} <{}>", option, name);
}

// Values that parse as their kind but that the option has no use for: refused at once, by name,
// not taken to do something else (silence, an alias, a tone without its pauses, a huge allocation).
TEST(Args, ValuesAnOptionHasNoUseForAreRefusedByName) {
  constexpr std::string_view kNotFinite = "not a finite number";
  constexpr std::string_view kNoTone = "not a frequency above 0 and at most 20000 Hz";
  constexpr std::string_view kNoCycle = "expected TALK_MS:PAUSE_MS, two whole numbers of milliseconds";
  // Entries sit close to the limits where there is one: 20000.5 against the accepted 20000 for a
  // tone, 1001 against 1000 for the echo delay. 4294967296 would be 0 if cut to 32 bits, so it
  // shows that the range is tested on the full number.
  const struct {
    std::string option, value;
    std::string_view reason;
  } cases[] = {
      {"tone", "0", kNoTone},
      {"tone", "-5", kNoTone},
      {"tone", "20000.5", kNoTone},
      {"tone", "23999", kNoTone},  // above what Opus carries: the friend hears silence
      {"tone", "30000", kNoTone},  // an alias
      {"talk", "24000", kNoTone},
      {"tone", "nan", kNotFinite},
      {"tone", "inf", kNotFinite},
      {"tone", "1e39", kNotFinite},  // beyond a float: infinite
      {"talk", "-Infinity", kNotFinite},
      {"echo-back", "NaN", kNotFinite},
      {"loss", "nan", kNotFinite},
      {"output-gain", "nan", kNotFinite},
      {"wav-gain", "inf", kNotFinite},
      {"net-loss", "nan", kNotFinite},
      {"net-burst", "inf", kNotFinite},
      {"net-dup", "NAN", kNotFinite},
      {"echo-delay", "1001", "1001 is not in 0..=1000"},
      {"echo-delay", "1000000000", "1000000000 is not in 0..=1000"},
      {"echo-delay", "4294967296", "4294967296 is not in 0..=1000"},
      {"pause-cycle", "a:b", kNoCycle},
      {"pause-cycle", "1000", kNoCycle},
      {"pause-cycle", "1000:", kNoCycle},
      {"pause-cycle", ":1000", kNoCycle},
      {"pause-cycle", "1000:-5", kNoCycle},
  };
  for (const auto& c : cases) {
    // The '=' form is used because values such as -5 and -Infinity start with a dash and could be
    // taken for options.
    std::vector<std::string> args{fmt::format("--{}={}", c.option, c.value)};
    // Without --wav-in the missing requirement could be reported instead of the bad value.
    if (c.option == "wav-gain") args.insert(args.begin(), {"--wav-in", "a.wav"});
    EXPECT_EQ(refused(args),
              fmt::format("error: invalid value '{}' for '{}': {}", c.value, shown(c.option), c.reason));
  }
  // A device or a path that names nothing is no value.
  for (const char* option : {"input", "output", "debug-audio", "wav-in", "wav-out"}) {
    const auto text = fmt::format("error: a value is required for '{}' but none was supplied", shown(option));
    // An empty word and an empty text after '=' must give the same refusal. This differs from
    // --invite, which accepts an empty value.
    EXPECT_EQ(refused({fmt::format("--{}", option), ""}), text);
    EXPECT_EQ(refused({fmt::format("--{}=", option)}), text);
  }
}

// Nothing of a secret stays, not even its length; the parser keeps its own copy.
TEST(ScrubSecrets, SecretsLeaveTheArgumentVectorWithoutATrace) {
  // The strings own writable buffers, so they can stand in for the process's argument memory.
  // Secrets appear both as a separate word and joined with '='.
  std::string words[] = {"zelko-call",         "--username", "ann",    "--password", "hunter2",
                         "--turn-pass=s3cret", "--turn",     "turn:x", "--seconds",  "5",
                         "--invite",           "code-1"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The call overwrites the words through the pointers and returns the texts as they were before.
  // The vector has no null pointer at its end, so the count alone tells where it stops.
  const auto copy = Args::take_arguments(static_cast<int>(argv.size()), argv.data());
  // The string object keeps its size, so the wiped password shows as 7 zero bytes, one for each
  // byte of "hunter2". Read as a C string, the word is now empty.
  EXPECT_EQ(words[4], std::string(7, '\0'));
  // In the joined form the option name survives and only the 6 bytes after '=' are cleared.
  EXPECT_EQ(words[5], "--turn-pass=" + std::string(6, '\0'));
  // The invite code is wiped like a password.
  EXPECT_EQ(words[11], std::string(6, '\0'));
  // The next three checks show that ordinary values are left alone, so the wiping goes by option
  // and does not clear every value.
  EXPECT_EQ(words[2], "ann");
  EXPECT_EQ(words[7], "turn:x");
  EXPECT_EQ(words[9], "5");
  // Stops the test here if words are missing, since the lines below index into the copy.
  ASSERT_EQ(copy.size(), std::size(words));
  EXPECT_EQ(copy[4], "hunter2");
  EXPECT_EQ(copy[5], "--turn-pass=s3cret");
  // The copy has to be complete enough to parse, with both secrets arriving in the result.
  auto parsed = Args::parse_from(copy);
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_EQ(std::get<Args>(parsed).password, "hunter2");
  EXPECT_EQ(std::get<Args>(parsed).turn_pass, "s3cret");
}
