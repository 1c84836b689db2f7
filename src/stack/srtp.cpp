/*
 * Encrypts and decrypts RTP and RTCP in place with two libsrtp2 sessions, one for each direction.
 * Creation starts the library if needed, checks the negotiated keys and makes both sessions. Each
 * packet that passes is then noted under its SSRC, and that record decides which stream a session
 * forgets when it holds too many. The sessions and their records change with every packet and are
 * not locked here, so calls on one context must not overlap.
 */
#include "stack/srtp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace zelko::stack {

namespace {

// The header cannot see the library's constant, so its copy is checked here.
static_assert(SrtpContext::kRtpTrailer == SRTP_MAX_TRAILER_LEN);

UnprotectResult classify(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok:
      return UnprotectResult::Ok;
    case srtp_err_status_auth_fail:
      return UnprotectResult::AuthFailed;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return UnprotectResult::Replayed;
    default:
      return UnprotectResult::Malformed;
  }
}

// Big-endian: bytes 0, 0, 1, 2 give 258. The caller must make sure that four bytes exist from at.
std::uint32_t read_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

}  // namespace

Result<void> ensure_srtp_initialised() {
  static std::once_flag once;
  // Written once inside call_once and read by every caller, so a failed start is reported each
  // time and not tried again.
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok)
    return fail(fmt::format("libsrtp2 failed to start (status {})", int(status)));
  return {};
}

void SrtpContext::Free::operator()(srtp_ctx_t_* s) const { srtp_dealloc(s); }

// A replay window of 0 or 10 becomes 64, 1000 stays, and 50000 becomes 32767.
Result<std::unique_ptr<SrtpContext>> SrtpContext::create(const SrtpKeys& keys, std::uint16_t replay_window) {
  if (auto r = ensure_srtp_initialised(); !r) return std::unexpected(r.error());
  std::unique_ptr<SrtpContext> c(new SrtpContext());
  c->profile_ = keys.profile;
  auto make = [&](const std::vector<std::uint8_t>& key, bool outbound) -> Result<srtp_t> {
    srtp_policy_t policy{};
    switch (keys.profile) {
      case SrtpProfile::Aes128CmHmacSha1_80:
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        break;
      case SrtpProfile::AeadAes128Gcm:
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        break;
      case SrtpProfile::None:
        return fail("no SRTP profile negotiated");
    }
    // libsrtp2 gets a bare pointer and reads as many bytes as the profile needs, so a short key
    // would be read past its end. Key and salt together are 30 bytes for AES-CM and 28 for GCM.
    if (key.size() != static_cast<std::size_t>(policy.rtp.cipher_key_len)) {
      return fail(fmt::format("SRTP key of {} bytes for a profile that needs {}", key.size(),
                              policy.rtp.cipher_key_len));
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<unsigned char*>(key.data());  // libsrtp copies it
    // libsrtp2 takes 64 to 32767 packets.
    policy.window_size = std::clamp<unsigned long>(replay_window ? replay_window : 64, 64, 0x7FFF);
    policy.allow_repeat_tx = 1;  // NACK answers resend a packet as it was
    srtp_t session = nullptr;
    if (auto s = srtp_create(&session, &policy); s != srtp_err_status_ok) {
      return fail(fmt::format("cannot make the SRTP session (status {})", int(s)));
    }
    return session;
  };
  auto out = make(keys.local_key_salt, true);
  if (!out) return std::unexpected(out.error());
  // Owned at once, so the session is freed if the inbound one fails.
  c->outbound_.ctx.reset(*out);
  auto in = make(keys.remote_key_salt, false);
  if (!in) return std::unexpected(in.error());
  c->inbound_.ctx.reset(*in);
  return c;
}

SrtpContext::~SrtpContext() = default;

Result<void> SrtpContext::protect_rtp(std::vector<std::uint8_t>& packet) {
  // The library takes the length as an int, and the widened size must fit too.
  if (packet.size() > INT_MAX - kRtpTrailer) return fail("RTP packet too large");
  int len = static_cast<int>(packet.size());
  // The tag is written past the packet, so the room must exist first; the second resize trims it.
  // With AES-CM, 1200 bytes grow to 1344 and end at 1210.
  packet.resize(packet.size() + kRtpTrailer);
  auto s = srtp_protect(outbound_.ctx.get(), packet.data(), &len);
  if (s != srtp_err_status_ok) {
    packet.resize(static_cast<std::size_t>(std::max(len, 0)));
    return fail(fmt::format("SRTP protect failed (status {})", int(s)));
  }
  packet.resize(static_cast<std::size_t>(len));
  // The RTP header stays in clear, so the SSRC at byte 8 can still be read after encryption.
  outbound_.note(read_u32(packet, 8));
  return {};
}

Result<void> SrtpContext::protect_rtcp(std::vector<std::uint8_t>& packet) {
  if (packet.size() > INT_MAX - kRtcpTrailer) return fail("RTCP packet too large");
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + kRtcpTrailer);
  auto s = srtp_protect_rtcp(outbound_.ctx.get(), packet.data(), &len);
  if (s != srtp_err_status_ok) return fail(fmt::format("SRTCP protect failed (status {})", int(s)));
  packet.resize(static_cast<std::size_t>(len));
  // In RTCP the sender's SSRC is at byte 4, also left in clear.
  outbound_.note(read_u32(packet, 4));
  return {};
}

void SrtpContext::Session::note(std::uint32_t ssrc) {
  auto [it, fresh] = used.try_emplace(ssrc);
  // uses serves as a clock: the larger the value, the more recent the SSRC.
  it->second = ++uses;
  // Only a new SSRC can push the map past the limit. The 129th makes it 129 entries, and one is
  // dropped to return to 128.
  if (!fresh || used.size() <= kStreams) return;
  // The newcomer has just received the highest value, so it is never the one picked. The library
  // wants the SSRC in network order.
  auto stalest = std::min_element(used.begin(), used.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  (void)srtp_remove_stream(ctx.get(), htonl(stalest->first));
  used.erase(stalest);
}

UnprotectResult SrtpContext::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  // 12 bytes is the fixed RTP header, which also covers the SSRC read at bytes 8 to 11.
  if (packet.size() < 12 || packet.size() > INT_MAX) return UnprotectResult::Malformed;
  const auto ssrc = read_u32(packet, 8);
  int len = static_cast<int>(packet.size());
  auto r = classify(srtp_unprotect(inbound_.ctx.get(), packet.data(), &len));
  if (r == UnprotectResult::Ok) {
    packet.resize(static_cast<std::size_t>(len));
    // Noted only after authentication, so packets with made-up SSRCs cannot push out streams in
    // use.
    inbound_.note(ssrc);
  }
  return r;
}

UnprotectResult SrtpContext::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  // 8 bytes cover the first RTCP header and its SSRC.
  if (packet.size() < 8 || packet.size() > INT_MAX) return UnprotectResult::Malformed;
  const auto ssrc = read_u32(packet, 4);
  int len = static_cast<int>(packet.size());
  auto r = classify(srtp_unprotect_rtcp(inbound_.ctx.get(), packet.data(), &len));
  if (r == UnprotectResult::Ok) {
    packet.resize(static_cast<std::size_t>(len));
    inbound_.note(ssrc);
  }
  return r;
}

}  // namespace zelko::stack
