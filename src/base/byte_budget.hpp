#pragma once
// Bytes that one producer may have on their way to a slow consumer. The
// producer waits until a value's bytes fit; the value carries a ticket, and
// dropping the ticket (the consumer is done with the value) gives them back.
// A value larger than the whole budget still goes once nothing else is held,
// so nothing is refused for its size alone. One waiting producer at a time.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/doorbell.hpp"

namespace zelko {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  class Ticket {
   public:
    Ticket() = default;  // holds nothing
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Ticket(std::shared_ptr<ByteBudget> budget, std::size_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    void release();
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // Made only as a shared object: tickets keep it alive.
  static std::shared_ptr<ByteBudget> make(std::size_t limit);

  // Waits until `bytes` fit beside what is held, then holds them for the ticket.
  boost::asio::awaitable<Ticket> take(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  // A take is waiting for room.
  bool waiting() const;

 private:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  bool fits(std::size_t bytes) const { return held_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_); }
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  bool waiting_ = false;
  Doorbell room_;
};

}  // namespace zelko
