#pragma once
// Redundant audio (RFC 2198): earlier packets carried in front of the primary,
// its reader, and the duplicate filter the remote-track reader uses.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelko::voice::red {

// One block of a redundant payload; offset 0 is the primary.
struct RedBlock {
  std::span<const std::uint8_t> data;
  std::uint32_t ts_offset = 0;
};

// Largest offset and length a block header can carry.
inline constexpr std::uint32_t kMaxOffset = 16383;
inline constexpr std::size_t kMaxBlockLen = 1023;

// Blocks with an offset outside 1..16383 or 1024 bytes or more are left out.
void build(std::uint8_t payload_type, std::span<const std::uint8_t> primary, std::span<const RedBlock> blocks,
           std::vector<std::uint8_t>& out);

// The last two redundant blocks, then the primary; nothing when malformed.
struct Parsed {
  std::array<RedBlock, 3> blocks{};
  std::size_t count = 0;
  std::span<const RedBlock> view() const { return {blocks.data(), count}; }
};
std::optional<Parsed> parse(std::span<const std::uint8_t> payload);

// Remembers the last 64 sequence numbers inserted.
class Dedup {
 public:
  // True when the number is new (it is then remembered).
  bool insert(std::uint16_t seq);

 private:
  std::array<std::optional<std::uint16_t>, 64> slots_{};
  std::size_t pos_ = 0;
};

}  // namespace zelko::voice::red
