/*
 * Reads and writes one ChannelData message; the parsed view points into the caller's datagram,
 * which must outlive it.
 */
#include "wire/channel_data.hpp"

#include "base/byte_io.hpp"

namespace zelko::wire {

std::optional<ChannelDataView> parse_channel_data(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  const std::uint16_t number = be::u16(d, 0);
  const std::size_t len = be::u16(d, 2);
  // Bytes past the stated length are tolerated, which lets padding through.
  if (number < kMinChannelNumber || number > kMaxChannelNumber || len > d.size() - 4) return std::nullopt;
  return ChannelDataView{number, d.subspan(4, len)};
}

void encode_channel_data(std::uint16_t number, std::span<const std::uint8_t> data,
                         std::vector<std::uint8_t>& out) {
  out.clear();
  // Three spare bytes cover the longest padding: 5 data bytes make 9, padded to 12.
  out.reserve(4 + data.size() + 3);
  be::put16(out, number);
  be::put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace zelko::wire
