#pragma once
// What the voice model tells its owner about a friend's link going down and coming back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voice/records/ids.hpp"
#include "voice/records/link_state.hpp"

namespace zelko::voice::model {

// Why a link fell. The byte codes are those the link-down report keeps.
class LinkCause {
 public:
  enum class Kind : std::uint8_t { Congested, RelayLost, Quiet, Lossy, Unknown, OurSide };

  static LinkCause congested(bool upload_full) { return LinkCause(Kind::Congested, upload_full); }
  static LinkCause relay_lost() { return LinkCause(Kind::RelayLost); }
  static LinkCause quiet() { return LinkCause(Kind::Quiet); }
  static LinkCause lossy() { return LinkCause(Kind::Lossy); }
  static LinkCause unknown() { return LinkCause(Kind::Unknown); }
  static LinkCause our_side() { return LinkCause(Kind::OurSide); }

  Kind kind() const { return kind_; }
  bool upload_full() const { return upload_full_; }
  // 0 overloaded, 1 our upload full, 2 relay lost, 3 quiet, 5 lossy, 6 unknown, 7 our side.
  std::uint8_t code() const;
  // The short reason logged as "why": "congested", "relay_lost", "quiet", "lossy", "unknown", "our_side".
  std::string_view reason() const;
  // The sentence of the "lost" line and of the full report.
  std::string_view sentence() const;

  bool operator==(const LinkCause&) const = default;

 private:
  explicit LinkCause(Kind kind, bool upload_full = false) : kind_(kind), upload_full_(upload_full) {}
  Kind kind_;
  bool upload_full_;
};

struct LinkLost {
  std::string detail;
  LinkCause cause;
};

struct LinkRebuild {
  engine::RebuildHow how;
  float took_s = 0;
};

struct LinkBack {
  float down_s = 0;
  std::optional<LinkRebuild> rebuilt;
  LinkCause cause;
};

struct LinkReport {
  std::string text;
};

using LinkReportEntry = std::variant<LinkLost, LinkBack, LinkReport>;

struct LinkNotice {
  UserId user;
  LinkReportEntry entry;
};

}  // namespace zelko::voice::model
