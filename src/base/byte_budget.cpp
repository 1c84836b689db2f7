/*
 * Admission is a loop in take(): test for room under the mutex, then sleep on a doorbell until a
 * ticket gives bytes back and test again. A ticket owns both its byte count and a reference to the
 * budget, and releasing it lowers the total and rings the bell.
 */
#include "base/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace zelko {

ByteBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Ticket& ByteBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Ticket::release() {
  if (!budget_) return;
  budget_->give_back(std::exchange(bytes_, 0));
  budget_.reset();
}

std::shared_ptr<ByteBudget> ByteBudget::make(std::size_t limit) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(limit));
}

boost::asio::awaitable<ByteBudget::Ticket> ByteBudget::take(std::size_t bytes) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // With a limit of 100 and 60 held, 40 fits and 41 waits.
      if (fits(bytes)) {
        held_ += bytes;
        waiting_ = false;
        co_return Ticket(shared_from_this(), bytes);
      }
      waiting_ = true;
    }
    co_await room_.wait();
  }
}

std::size_t ByteBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ByteBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamped so that the unsigned total cannot wrap below zero.
    held_ -= std::min(bytes, held_);
  }
  room_.notify();
}

}  // namespace zelko
