#include "base/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/console_queue.hpp"
#include "base/utf8.hpp"

namespace zelko::log {
namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

std::optional<int> parse_level(std::string_view s) {
  auto eq = [&](std::string_view name) {
    if (s.size() != name.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (eq("off")) return -1;
  if (eq("error")) return 4;
  if (eq("warn")) return 3;
  if (eq("info")) return 2;
  if (eq("debug")) return 1;
  if (eq("trace")) return 0;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target directive covers its own module and every module below it.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Every character a reader could mistake for layout, or that has no glyph of
// its own, is written as an escape; a byte that is not UTF-8 as \x{hex}.
// Field values also escape the quote and the backslash, so that a quoted
// value ends at the first unescaped quote.
void escape_into(std::string& out, std::string_view text, bool value) {
  while (!text.empty()) {
    const char c = text.front();
    if (c == '\n' || c == '\r' || c == '\t' || (value && (c == '"' || c == '\\'))) {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c;
      text.remove_prefix(1);
      continue;
    }
    const auto ch = decode_utf8(text);
    if (!ch.valid) {
      out += fmt::format("\\x{{{:x}}}", ch.code_point);
    } else if (is_unprintable(ch.code_point)) {
      out += fmt::format("\\u{{{:x}}}", ch.code_point);
    } else {
      out.append(text.substr(0, ch.length));
    }
    text.remove_prefix(ch.length);
  }
}

// Quoted when a reader could not otherwise tell where the value ends.
void append_value(std::string& out, std::string_view value) {
  const bool quoted = value.empty() || value.find_first_of(" =\"") != std::string_view::npos;
  if (quoted) out += '"';
  escape_into(out, value, true);
  if (quoted) out += '"';
}

void append_fields(std::string& line, std::initializer_list<Field> fields) {
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
}

struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::info();
};

State& state() {
  static State s;
  return s;
}

// Every byte of the text, unless the console refuses it for good (a closed
// pipe, a full disk): those cost the line, nothing else.
void write_out(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDERR_FILENO, POLLOUT, 0};  // a non-blocking stream shared with someone else
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// "TIME " in front and a line feed behind, as the logging facility writes them.
std::string stamped(std::string_view line) {
  thread_local spdlog::pattern_formatter formatter("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                   spdlog::pattern_time_type::utc);
  const spdlog::details::log_msg msg("zelko", spdlog::level::info, line);
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// The console's bound: as much as a pipe holds by default.
constexpr std::size_t kConsoleBytes = 64 * 1024;

ConsoleQueue& console_queue() {
  // Never destroyed: the writer and late lines outlive every static destructor.
  static auto* queue = new ConsoleQueue(kConsoleBytes, [](std::uint64_t dropped) {
    return stamped(format_line(Level::Warn, "log lines dropped; standard error was not keeping up",
                               {field("count", dropped)}));
  });
  return *queue;
}

std::atomic<bool> g_queued{false};
thread_local bool t_lines_wait = false;

void writer_body() {
  pthread_setname_np(pthread_self(), "zelko-log");
  // A closed pipe is an error of the write, not a signal that ends the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  ConsoleQueue& queue = console_queue();
  for (;;) {
    for (const auto& line : queue.take()) {
      write_out(line);
      queue.written(line.size());
    }
  }
}

// One write for the whole entry, so that its lines stay together.
void emit(const std::string& line) {
  std::string text = stamped(line);
  if (!g_queued.load(std::memory_order_acquire)) {
    static std::mutex console;
    std::lock_guard lock(console);
    write_out(text);
    return;
  }
  if (t_lines_wait) {
    console_queue().put(std::move(text));
  } else {
    console_queue().offer(std::move(text));
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), 0});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", 2});
  return f;
}

bool Filter::names_program_targets() const {
  return std::all_of(directives_.begin(), directives_.end(), [](const Directive& d) {
    if (d.target.empty()) return true;
    const std::string_view root = std::string_view(d.target).substr(0, d.target.find("::"));
    return std::find(std::begin(kTargetRoots), std::end(kTargetRoots), root) != std::end(kTargetRoots);
  });
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive that covers the target decides; later ones win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = d.target.empty() || covers(d.target, target);
    if (!matches) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || best->max_level < 0) return false;
  return static_cast<int>(level) >= best->max_level;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
}

void start_console_writer() {
  static std::once_flag once;
  std::call_once(once, [] {
    console_queue();
    try {
      std::thread(writer_body).detach();
    } catch (const std::system_error&) {
      return;  // without a writer every thread goes on writing its own lines
    }
    g_queued.store(true, std::memory_order_release);
  });
}

void lines_wait_here() { t_lines_wait = true; }

void drain_console() {
  if (g_queued.load(std::memory_order_acquire)) console_queue().drain();
}

std::optional<std::string> init_from_env() {
  const char* raw = std::getenv("ZELKO_LOG");
  if (raw == nullptr || trim(raw).empty()) {
    set_filter(Filter::info());
    return std::nullopt;
  }
  std::optional<Filter> parsed;
  if (is_valid_utf8(raw)) parsed = Filter::parse(raw);
  if (parsed && parsed->names_program_targets()) {
    set_filter(std::move(*parsed));
    return std::nullopt;
  }
  set_filter(Filter::info());
  return std::string(raw);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

std::string escaped(std::string_view text) {
  std::string out;
  escape_into(out, text, false);
  return out;
}

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::string line(kLevelNames[static_cast<int>(level)]);
  line += ' ';
  escape_into(line, message, false);
  append_fields(line, fields);
  return line;
}

std::string format_line(Level level, const Lines& message, std::initializer_list<Field> fields) {
  std::string_view text = message.text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line(kLevelNames[static_cast<int>(level)]);
  line += ' ';
  for (;;) {
    const auto end = text.find('\n');
    escape_into(line, text.substr(0, end), false);
    if (end == std::string_view::npos) break;
    line += '\n';
    line += kContinuation;
    text.remove_prefix(end + 1);
  }
  append_fields(line, fields);
  return line;
}

void write(Level level, std::string_view /*target*/, std::string_view message,
           std::initializer_list<Field> fields) {
  emit(format_line(level, message, fields));
}

void write(Level level, std::string_view /*target*/, const Lines& message,
           std::initializer_list<Field> fields) {
  emit(format_line(level, message, fields));
}

}  // namespace zelko::log
