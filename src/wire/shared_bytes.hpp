#pragma once
// A read-only byte slice that shares its storage by reference count, so a parsed
// packet's payload and a stored copy of it point at the same bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zelko::wire {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
        off_(0),
        len_(buf_->size()) {}
  SharedBytes(std::span<const std::uint8_t> bytes)
      : SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}
  SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> buf, std::size_t off, std::size_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}

  std::span<const std::uint8_t> span() const {
    return buf_ ? std::span<const std::uint8_t>(buf_->data() + off_, len_) : std::span<const std::uint8_t>();
  }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return span()[i]; }
  SharedBytes slice(std::size_t off, std::size_t len) const { return SharedBytes(buf_, off_ + off, len); }
  bool operator==(const SharedBytes& o) const {
    auto a = span(), b = o.span();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace zelko::wire
