#pragma once
// Structured logging: a level, a target (module path), a message and named
// fields in order. Lines go to standard error as "TIME LEVEL message k=v ...".
// Controls, line breaks and characters without a glyph are escaped (\n, \r,
// \t, \u{hex}; a byte that is not UTF-8 as \x{hex}); a value also escapes \"
// and \\, and is quoted when it is empty or holds a space, '=' or '"'.
// Only a message given as Lines keeps its line feeds: each further line is
// written with kContinuation in front, so a line that does not begin with a
// time stamp belongs to the entry above it.
// The filter comes from ZELKO_LOG ("level" or "target=level", comma-separated).
#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelko::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// Any value fmt can print; text is escaped when the line is written.
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, value ? "true" : "false"};
  } else {
    return {name, fmt::format("{}", value)};
  }
}

// A message of the program's own lines, for a person reading the console.
// Text from outside that goes into one must pass through escaped() first, so
// that the program's own line feeds are the only ones.
struct Lines {
  std::string text;
};

// Text as a message writes it: no line break or control of its own.
std::string escaped(std::string_view text);

inline constexpr std::string_view kContinuation = "    ";

// Parses a filter text; nullopt when the text is refused.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;
  // Every target it names lies under one of the program's own (kTargetRoots): a word that is
  // no level ("warning", "bogus") reads as a target, and alone it would silence every line.
  bool names_program_targets() const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int max_level;       // -1: off, else highest verbosity index allowed
  };
  std::vector<Directive> directives_;
  friend class FilterTestAccess;
};

// The first part of every target the program logs under.
inline constexpr std::string_view kTargetRoots[] = {"zelko_call", "zelko_client", "webrtc", "stack",
                                                    "tarvik",     "quorbel",      "melsor"};

// Reads ZELKO_LOG and installs the standard-error sink with its filter. Absent or blank: "info".
// Not understood (not UTF-8, refused, or naming no target of the program): "info" too, and the
// value is returned so that the caller says so. Safe to call more than once; the last call wins.
std::optional<std::string> init_from_env();
void set_filter(Filter filter);

// Until this is called, each line is written by the thread that logs it, before
// write() returns (tests, tools). From then on lines reach standard error through
// a bounded queue in their order, written by a thread of its own: a thread that
// carries audio never waits for a console nobody reads (a pager left unscrolled,
// Ctrl-S, a slow ssh). When the queue is full, the line of a thread marked with
// lines_wait_here() waits for room; any other thread's line is dropped, and the
// next line written after the drops says how many there were.
void start_console_writer();
// This thread's lines wait for room rather than be dropped: the program's own
// flow, whose lines a reader must not miss. Never on a thread that carries audio.
void lines_wait_here();
// Waits until every line queued so far has been written (or refused for good).
void drain_console();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);
void write(Level level, std::string_view target, const Lines& message, std::initializer_list<Field> fields);

// The line as written, without the time stamp (for tests and the sink).
std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields);
// Its fields follow on the last line; a last line feed ends the text, not a line.
std::string format_line(Level level, const Lines& message, std::initializer_list<Field> fields);

// Redacted form of a secret for every debug text: never the secret itself.
inline constexpr std::string_view kRedacted = "<redacted>";

}  // namespace zelko::log

#define ZELKO_LOG(level, target, message, ...)                                                            \
  do {                                                                                                    \
    if (::zelko::log::enabled(level, target)) ::zelko::log::write(level, target, message, {__VA_ARGS__}); \
  } while (0)
#define ZLOG_TRACE(target, message, ...) \
  ZELKO_LOG(::zelko::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_DEBUG(target, message, ...) \
  ZELKO_LOG(::zelko::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_INFO(target, message, ...) \
  ZELKO_LOG(::zelko::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_WARN(target, message, ...) \
  ZELKO_LOG(::zelko::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_ERROR(target, message, ...) \
  ZELKO_LOG(::zelko::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
