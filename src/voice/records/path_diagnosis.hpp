#pragma once
// Why a friend's link runs over a relay: a tag and, for two of the tags, a count of checks.
#include <cstdint>
#include <string>

namespace zelko::voice::diagnose {

struct PathDiagnosis {
  std::uint8_t tag = 0;     // 0..7
  std::uint64_t count = 0;  // meaningful for tags 5 and 7 only

  bool operator==(const PathDiagnosis&) const = default;
};

// The text shown to the user (the "why" of the route and report lines).
std::string display_text(const PathDiagnosis& diagnosis);
// Lower is the better explanation when several address families were examined.
int rank(const PathDiagnosis& diagnosis);

}  // namespace zelko::voice::diagnose
