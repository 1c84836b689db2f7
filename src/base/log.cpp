#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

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
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("zelko", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// One call for the whole entry, so that its lines stay together.
void emit(const std::string& line) {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    logger = s.logger;
  }
  if (!logger) {
    static std::once_flag once;
    std::call_once(once, [] {
      auto& s = state();
      std::unique_lock lock(s.mutex);
      if (!s.logger) s.logger = make_logger();
    });
    auto& s = state();
    std::shared_lock lock(s.mutex);
    logger = s.logger;
  }
  logger->log(spdlog::level::info, "{}", line);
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
  if (!s.logger) s.logger = make_logger();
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
