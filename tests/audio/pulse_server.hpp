#pragma once
// A private sound server for tests: a PulseAudio daemon in user mode on a
// socket in its own temp folder, with a null sink ("Zelko_Null", 48 kHz) and a
// virtual source on its monitor ("Zelko_Mic"), kept running by a playing and a
// recording keeper stream at 10 ms, or (kFollowsLatency) with the virtual
// source on a sink of its own and only slow playing keepers: then each device
// runs at the latency our own stream on it asks, as hardware does, and a
// stream that asks for long blocks gets them.
// Root needs no --system: user mode works once HOME and XDG_RUNTIME_DIR point
// into the folder. Everything is stopped by pid and the folder removed when
// the object goes. PULSE_SERVER is set for this process while it lives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelko::test {

class PulseServer {
 public:
  static constexpr const char* kSink = "zelko_null";
  // With kFollowsLatency the microphone hears this sink's monitor, apart from
  // the speakers, as a device of its own would: tests play into it.
  static constexpr const char* kRoom = "zelko_room";
  static constexpr const char* kSinkName = "Zelko_Null";
  static constexpr const char* kSource = "zelko_mic";
  static constexpr const char* kSourceName = "Zelko_Mic";

  static constexpr int kFollowsLatency = 0;

  // Null when the daemon is not installed or does not come up. The keeper
  // streams ask for keeper_ms of latency; the server's period follows the
  // lowest latency any stream asks (10 ms gives it a period of a few ms).
  static std::unique_ptr<PulseServer> start(int keeper_ms = 10) {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) return nullptr;
    auto s = std::unique_ptr<PulseServer>(new PulseServer());
    if (!s->launch(keeper_ms)) return nullptr;
    return s;
  }

  ~PulseServer() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      ::waitpid(*it, &status, 0);
    }
    ::unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  // The environment entries a client process needs.
  std::vector<std::string> client_env() const {
    return {"PULSE_SERVER=" + address(), "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string()};
  }

  // Runs a pulse client tool to its end; its standard output is returned.
  std::string run(const std::vector<std::string>& argv) const {
    const auto out = dir_ / "tool.out";
    const pid_t pid = spawn(argv, out.string());
    if (pid < 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Starts a long-running client; stopped with the server (or by stop()). Its
  // standard error goes to err_path, or with the other tools' to stderr.log.
  pid_t spawn_kept(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null",
                   const std::string& err_path = {}) {
    const pid_t pid = spawn(argv, out_path, err_path);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(pids_, pid);
  }

  // Stops the daemon itself (the first process started), leaving its clients.
  void kill_daemon() {
    if (!pids_.empty()) stop(pids_.front());
  }

  // Freezes the whole daemon for `length`, as a loaded machine does to a
  // server thread that is not realtime; on waking the sink plays the time it
  // lost at once. The wait spins on this thread, so the length is kept.
  void stall(std::chrono::microseconds length) {
    if (pids_.empty()) return;
    ::kill(pids_.front(), SIGSTOP);
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(pids_.front(), SIGCONT);
  }

  // Loads a module and returns its index text.
  std::string load_module(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = run(argv);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  void unload_module(const std::string& index) { run({"/usr/bin/pactl", "unload-module", index}); }
  // Waits until the device `name` ("sinks" or "sources") is RUNNING, which it is
  // once a stream on it plays; false when it is not within `limit`.
  bool wait_running(const std::string& what, const std::string& name,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream lines(run({"/usr/bin/pactl", "list", "short", what}));
      for (std::string line; std::getline(lines, line);) {
        // index, name, driver, sample spec, state: tab-separated
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() >= 5 && fields[1] == name && fields[4] == "RUNNING") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // A playing keeper stream on the sink (silence at the latency), stopped with
  // the server; its own log shows when it was first heard (wait_heard).
  struct Keeper {
    pid_t pid;
    std::filesystem::path log;
  };
  Keeper start_keeper(const std::string& sink, int latency_ms) {
    const auto log = dir_ / ("keeper-" + std::to_string(++keepers_) + ".log");
    const pid_t pid = spawn_kept({"/usr/bin/pacat", "--verbose", "--playback",
                                  "--latency-msec=" + std::to_string(latency_ms), "-d", sink, "/dev/zero"},
                                 "/dev/null", log.string());
    return {pid, log};
  }

  // pacat --verbose says "Stream started." once the server has played its first data.
  static bool wait_heard(const std::filesystem::path& log,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
      std::ifstream in(log);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (text.find("Stream started.") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The latency the device `name` ("sinks" or "sources") is set to run at, in
  // ms: on devices that follow the latency asked, what the streams on it asked,
  // however the scheduler then runs them. Nothing when the server does not say.
  std::optional<double> configured_latency_ms(const std::string& what, const std::string& name) const {
    std::istringstream lines(run({"/usr/bin/pactl", "list", what}));
    bool in_device = false;
    for (std::string line; std::getline(lines, line);) {
      const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
      if (text.rfind("Name: ", 0) == 0) in_device = text.substr(6) == name;
      const auto at = text.find("configured ");
      if (in_device && text.rfind("Latency: ", 0) == 0 && at != std::string::npos)
        return std::stod(text.substr(at + 11)) / 1000.0;
    }
    return std::nullopt;
  }
  // Lines of "pactl list short <what>".
  std::size_t count(const std::string& what) const {
    const std::string out = run({"/usr/bin/pactl", "list", "short", what});
    std::size_t n = 0;
    for (char c : out) n += c == '\n';
    return n;
  }

 private:
  PulseServer() {
    char tmpl[] = "/tmp/zelko-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path,
              const std::string& err_path = {}) const {
    std::vector<std::string> env_text = client_env();
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("PULSE_SERVER=", 0) && entry.rfind("HOME=", 0) && entry.rfind("XDG_RUNTIME_DIR=", 0))
        env_text.push_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = err_path.empty() ? (dir_ / "stderr.log").string() : err_path;
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  bool launch(int keeper_ms) {
    const auto script = dir_ / "script.pa";
    {
      std::ofstream pa(script);
      pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
         << "\n"
         << "load-module module-null-sink sink_name=" << kSink
         << " rate=48000 sink_properties=device.description=" << kSinkName << "\n"
         << "load-module module-null-sink sink_name=" << kRoom << " rate=48000\n"
         << "load-module module-virtual-source source_name=" << kSource
         << " master=" << (keeper_ms == kFollowsLatency ? kRoom : kSink)
         << ".monitor source_properties=device.description=" << kSourceName << "\n"
         << "set-default-sink " << kSink << "\n"
         << "set-default-source " << kSource << "\n";
    }
    if (spawn_kept({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                    script.string()}) < 0)
      return false;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      up = std::filesystem::exists(dir_ / "native") && count("sinks") >= 1;
    }
    if (!up) return false;
    ::setenv("PULSE_SERVER", address().c_str(), 1);
    // The server is ready once every playing keeper has been heard.
    if (keeper_ms == kFollowsLatency) {
      // A playing stream asking 250 ms keeps each sink from idling, and never
      // holds the devices below the latency our own streams ask.
      const Keeper first = start_keeper(kSink, 250);
      const Keeper second = start_keeper(kRoom, 250);
      return wait_heard(first.log) && wait_heard(second.log);
    }
    const Keeper keeper = start_keeper(kSink, keeper_ms);
    spawn_kept({"/usr/bin/parec", "--latency-msec=" + std::to_string(keeper_ms), "-d", kSource});
    return wait_heard(keeper.log) && wait_running("sources", kSource);
  }

  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
  int keepers_ = 0;
};

}  // namespace zelko::test
