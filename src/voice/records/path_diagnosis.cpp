/*
 * Words a path diagnosis for the user and ranks it against others; both functions switch on the
 * bare tag and accept unknown ones.
 */
#include "voice/records/path_diagnosis.hpp"

#include <fmt/format.h>

namespace zelko::voice::diagnose {

std::string display_text(const PathDiagnosis& d) {
  switch (d.tag) {
    case 0:
      return "Force relay is on in your settings";
    case 1:
      return "your router gives every destination a new port (symmetric NAT); direct cannot work";
    case 2:
      return "their router gives every destination a new port (symmetric NAT); direct cannot work";
    case 3:
      return "STUN gave you no public address (UDP 3478 blocked?)";
    case 4:
      return "STUN gave them no public address (their UDP 3478 blocked?)";
    case 5:
      return fmt::format("no direct check was answered ({} sent): a firewall or NAT drops them", d.count);
    case 6:
      return "a direct path works but answered after the relay was picked";
    case 7:
      return fmt::format("the relay was ready first; {} direct checks were still unanswered", d.count);
    default:
      return fmt::format("unknown path diagnosis {}", d.tag);
  }
}

// Indexed by tag: 7 ranks 1 and so beats 5, which ranks 2, while 0 and 6 tie for best. The bound
// check keeps an unknown tag out of the table and places it last, at 5.
int rank(const PathDiagnosis& d) {
  static constexpr int kRanks[8] = {0, 4, 4, 3, 3, 2, 0, 1};
  return d.tag < 8 ? kRanks[d.tag] : 5;
}

}  // namespace zelko::voice::diagnose
