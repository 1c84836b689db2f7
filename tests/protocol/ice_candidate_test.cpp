// The ICE candidate text: writing, reading and a round trip.
#include "protocol/ice_candidate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelko::protocol {
namespace {

// A record of the stack's shape: this library writes any such record.
struct Candidate {
  // The one field that must be present. The others are optional, and equality over all five is
  // what the round trip relies on.
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

using ice_candidate::from_json;
using ice_candidate::to_json;

// "ok " and what was read, written back; or the error text.
std::string outcome(const Result<Candidate>& r) { return r ? "ok " + to_json(*r) : r.error().text(); }

TEST(IceCandidate, Writing) {
  // An empty sdp_mid and index 0 are real values and must not turn into null. An absent url is
  // left out entirely, whereas the other absent fields are written as null.
  Candidate local{"candidate:X", "", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(local),
            R"({"candidate":"candidate:X","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  Candidate full{"c\"", std::nullopt, std::nullopt, "uf", "turn:x"};
  EXPECT_EQ(
      to_json(full),
      R"({"candidate":"c\"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"uf","url":"turn:x"})");
  // Reading back what was written must give an equal record, both with the url key missing and
  // with it present.
  for (const auto& c : {local, full}) EXPECT_EQ(from_json<Candidate>(to_json(c)), c) << to_json(c);
}

TEST(IceCandidate, Reading) {
  // What a record with nothing but its candidate looks like when written back; several inputs
  // below reduce to it.
  const std::string bare =
      R"(ok {"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})";
  // In an object the optional fields may be missing, but an array has to give all five in order,
  // with null for absent ones: four elements are too few, and a sixth is reported as trailing
  // characters at column 26, where it starts. The line index must fit 16 bits, so 65535 passes and
  // 70000 fails. It must also be written as an integer: 1.0 and "0" are refused by type, while -1
  // is refused by value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host"})",
       R"(ok {"candidate":"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})"},
      {R"({"candidate":"c","foo":[1,{"x":2}]})", bare},
      {R"(["c",null,null,null,null])", bare},
      {R"({"candidate":"c","sdpMLineIndex":65535})",
       R"(ok {"candidate":"c","sdpMid":null,"sdpMLineIndex":65535,"usernameFragment":null})"},
      {R"({"sdpMid":"0"})", "missing field `candidate` at line 1 column 14"},
      {R"({"candidate":"c","candidate":"d"})", "duplicate field `candidate` at line 1 column 28"},
      {R"({"candidate":"c","sdpMLineIndex":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 38"},
      {R"({"candidate":"c","sdpMLineIndex":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 35"},
      {R"({"candidate":"c","sdpMLineIndex":1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 36"},
      {R"({"candidate":"c","sdpMLineIndex":"0"})",
       "invalid type: string \"0\", expected u16 at line 1 column 36"},
      {R"({"candidate":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"candidate":"c","sdpMid":1})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"(["c"])",
       "invalid length 1, expected struct RTCIceCandidateInit with 5 elements at line 1 column 5"},
      {R"(["c",null,null,null])",
       "invalid length 4, expected struct RTCIceCandidateInit with 5 elements at line 1 column 20"},
      {R"(["c",null,null,null,null,null])", "trailing characters at line 1 column 26"},
      {R"("candidate:1")",
       "invalid type: string \"candidate:1\", expected struct RTCIceCandidateInit at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"({"candidate":"c"} x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& [text, expected] : cases) {
    // Successful reads are compared through their written form, so one table of strings covers
    // both records and errors.
    EXPECT_EQ(outcome(from_json<Candidate>(text)), expected) << text;
  }
}

}  // namespace
}  // namespace zelko::protocol
