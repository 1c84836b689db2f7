#pragma once
// SRTP and SRTCP for one connection on libsrtp2: one session for what we send
// (our key) and one for what we receive (the peer's), any SSRC.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "stack/dtls.hpp"

struct srtp_ctx_t_;

namespace zelko::stack {

// libsrtp2 is set up once per process, from any thread.
Result<void> ensure_srtp_initialised();

enum class UnprotectResult : std::uint8_t { Ok = 0, AuthFailed = 1, Replayed = 2, Malformed = 3 };

class SrtpContext {
 public:
  // replay_window: packets, 0 means 64.
  static Result<std::unique_ptr<SrtpContext>> create(const SrtpKeys& keys, std::uint16_t replay_window);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  // Room protect asks for past the packet: reserved ahead, it grows in place.
  static constexpr std::size_t kRtpTrailer = 144;       // tag and MKI at most
  static constexpr std::size_t kRtcpTrailer = 144 + 4;  // and the SRTCP index
  // libsrtp2 makes a stream for every SSRC a session meets and searches them all for
  // each packet: a peer sending under ever new SSRCs (and our reports on each of its
  // streams, from an SSRC of their own) would grow both sessions without end. Each
  // keeps the streams of its most recently used SSRCs.
  static constexpr std::size_t kStreams = 128;

  // In place: the packet grows by the authentication tag (and SRTCP index).
  Result<void> protect_rtp(std::vector<std::uint8_t>& packet);
  Result<void> protect_rtcp(std::vector<std::uint8_t>& packet);
  // In place: on Ok the packet is plain RTP or RTCP.
  UnprotectResult unprotect_rtp(std::vector<std::uint8_t>& packet);
  UnprotectResult unprotect_rtcp(std::vector<std::uint8_t>& packet);

  SrtpProfile profile() const { return profile_; }

 private:
  struct Free {
    void operator()(srtp_ctx_t_* s) const;
  };
  SrtpContext() = default;
  struct Session {
    std::unique_ptr<srtp_ctx_t_, Free> ctx;
    std::unordered_map<std::uint32_t, std::uint64_t> used;  // SSRC -> when last used
    std::uint64_t uses = 0;
    // A packet of the SSRC went through: past kStreams, the stream used longest ago
    // is let go (made afresh if it comes back).
    void note(std::uint32_t ssrc);
  };
  Session outbound_;
  Session inbound_;
  SrtpProfile profile_ = SrtpProfile::None;
};

}  // namespace zelko::stack
