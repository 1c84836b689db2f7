/*
 * Translates the cause of a lost link into a numeric code, a short reason and a readable sentence,
 * each by a switch over the kind. The upload flag matters only for a congested link, where it
 * changes the code and the sentence but not the reason.
 */
#include "voice/model/link_notice.hpp"

namespace zelko::voice::model {

// A congested link gives 1 with our upload full and 0 without; 4 is never returned.
std::uint8_t LinkCause::code() const {
  switch (kind_) {
    case Kind::Congested:
      return upload_full_ ? 1 : 0;
    case Kind::RelayLost:
      return 2;
    case Kind::Quiet:
      return 3;
    case Kind::Lossy:
      return 5;
    case Kind::Unknown:
      return 6;
    case Kind::OurSide:
      return 7;
  }
  // Reached only if the kind holds no named value, which then counts as unknown.
  return 6;
}

std::string_view LinkCause::reason() const {
  switch (kind_) {
    case Kind::Congested:
      return "congested";
    case Kind::RelayLost:
      return "relay_lost";
    case Kind::Quiet:
      return "quiet";
    case Kind::Lossy:
      return "lossy";
    case Kind::Unknown:
      return "unknown";
    case Kind::OurSide:
      return "our_side";
  }
  return "unknown";
}

std::string_view LinkCause::sentence() const {
  switch (kind_) {
    case Kind::Congested:
      return upload_full_ ? "our upload was full" : "the connection was overloaded";
    case Kind::RelayLost:
      return "relay path lost";
    case Kind::Quiet:
      return "their side went quiet";
    case Kind::Lossy:
      return "the connection was losing packets";
    case Kind::Unknown:
      return "the link stopped answering";
    case Kind::OurSide:
      return "our connection dropped";
  }
  return "the link stopped answering";
}

}  // namespace zelko::voice::model
