// Decodes arbitrary bytes as STUN and reads every attribute kind; a decoded
// message must survive every reader and re-encode without faults.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/stun_attributes.hpp"
#include "wire/stun_message.hpp"

using namespace zelko::wire;
using namespace zelko::wire::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Most arbitrary input is expected to fail here, so a refusal ends the run normally instead of
  // trapping.
  auto m = Message::decode(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  (void)get_username(*m);
  (void)get_realm(*m);
  (void)get_nonce(*m);
  (void)get_software(*m);
  (void)get_priority(*m);
  (void)get_tiebreaker(*m, attr::kIceControlling);
  (void)get_tiebreaker(*m, attr::kIceControlled);
  (void)get_lifetime(*m);
  (void)get_requested_transport(*m);
  (void)get_data(*m);
  (void)get_channel_number(*m);
  (void)get_error_code(*m);
  (void)get_xor_address(*m, attr::kXorMappedAddress);
  (void)get_xor_address(*m, attr::kXorPeerAddress);
  (void)get_xor_address(*m, attr::kXorRelayedAddress);
  (void)get_mapped_address(*m);
  (void)m->check_integrity(short_term_key("fuzz"));
  // The copy keeps type, transaction id and attribute order. Integrity and fingerprint are left
  // out because both are computed over the encoded bytes; add_fingerprint makes a new checksum for
  // the rebuilt message.
  MessageBuilder b(m->type(), m->transaction_id());
  for (const auto& a : m->attributes())
    if (a.type != attr::kMessageIntegrity && a.type != attr::kFingerprint) b.add(a.type, m->value(a));
  auto again = b.add_fingerprint().build();
  // A refused build is tolerated. Only bytes that build did produce must decode, and the
  // attributes are not compared with those of the first message.
  if (again && !Message::decode(*again)) __builtin_trap();
  return 0;
}
