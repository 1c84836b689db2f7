#pragma once
// The command line of zelko-call: 51 long options and -h/--help, parsed by
// hand so that its texts, relations and exit statuses are exactly ours.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelko::zelko_call {

struct Args {
  std::string server;
  std::string username;
  std::string password;
  std::optional<std::string> invite;
  std::optional<std::string> channel;
  std::uint64_t seconds = 30;
  std::optional<float> tone;
  std::optional<float> talk;
  bool voiced = false;
  std::optional<float> echo_back;
  std::uint32_t echo_delay = 80;
  bool no_echo_guard = false;
  bool no_echo_cancel = false;
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool no_denoise = false;
  std::optional<std::uint64_t> jitter;
  bool vad = false;
  std::optional<float> loss;
  std::optional<std::string> pause_cycle;
  std::vector<std::string> stun;
  std::optional<std::string> turn;
  std::optional<std::string> turn_user;
  std::optional<std::string> turn_pass;
  bool force_relay = false;
  bool direct_fails = false;
  std::optional<std::uint64_t> expect_peers;  // none: the friends whose links failed are expected
  bool list_devices = false;
  std::optional<std::string> say;
  std::uint64_t say_repeat = 1;
  std::optional<std::string> activity;
  bool silent = false;
  std::optional<std::string> debug_audio;
  std::optional<float> output_gain;
  std::optional<std::uint64_t> drop_after;
  std::uint64_t drop_for = 10;
  std::optional<std::uint64_t> kill_sockets_after;
  std::optional<std::uint64_t> switch_after;
  std::optional<std::uint64_t> echo_heard_after;
  std::optional<std::string> fake_candidate;  // a valid IPv4 or IPv6 address text
  std::vector<std::int64_t> remember_relayed;
  std::optional<std::string> wav_in;
  float wav_gain = 0.0f;
  std::optional<std::string> wav_out;
  float net_loss = 0.0f;
  float net_burst = 1.0f;
  std::uint32_t net_delay = 0;
  std::uint32_t net_jitter = 0;
  float net_dup = 0.0f;
  std::uint64_t net_seed = 1;
  bool reconnect = false;

  // What a parse that does not give options ends with: the text and where it goes.
  struct Exit {
    int status;        // 0 for help, 2 for a command-line error
    std::string text;  // the whole screen, ending in a line feed
    bool to_stdout;
  };

  // argv[0] names the program in the usage line.
  static std::variant<Args, Exit> parse_from(std::span<const std::string> argv);
  // Parses the process's arguments (from take_arguments); prints and ends the
  // process on help or error.
  static Args parse(const std::vector<std::string>& argv);
  // A copy of the arguments for the parser, taken first thing in main; the
  // values of --password, --turn-pass and --invite are then overwritten in argv
  // with NUL bytes, so the process list shows neither them nor their length.
  static std::vector<std::string> take_arguments(int argc, char** argv);
  static void scrub_secrets(int argc, char** argv);

  static std::string help_screen(std::string_view program);
};

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";

}  // namespace zelko::zelko_call
