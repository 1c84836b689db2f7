#pragma once
// Texts from outside (a server, a peer, a device) within bounds: a name is
// shortened as it comes in, for what we keep and what we print; any other
// text a line prints is cut, saying how long it was. A character is a
// well-formed UTF-8 sequence, or one byte that is not part of one, so
// neither ever splits a character.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelko {

// A name of up to kNameChars characters stays whole; a longer one keeps its
// first kNameChars - 1 and ends in "…", kNameChars in all.
inline constexpr std::size_t kNameChars = 64;
std::string short_name(std::string_view name);

// A text of up to `limit` bytes stays whole; a longer one keeps the
// characters that fit in `limit` bytes, then "… (N bytes)" with its length.
inline constexpr std::size_t kTextBytes = 256;
std::string cut_text(std::string_view text, std::size_t limit = kTextBytes);

}  // namespace zelko
