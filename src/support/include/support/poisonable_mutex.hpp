#pragma once
// A mutex that owns its value and remembers when a holder left the locked region by an exception.
//
// The guard notes std::uncaught_exceptions() when it locks; if it is destroyed while more
// exceptions are in flight than at that moment, the region was left by an exception and the
// value may be half-updated: the mutex is marked poisoned. Later lockers still reach the value and
// can see the mark through Guard::poisoned() and decide; clear_poison() removes the mark.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace support::poisonable_mutex {

// The text the shell reports when it finds a lock poisoned.
inline constexpr std::string_view POISONED_LOCK_MESSAGE = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)),
          m_lock(std::move(other.m_lock)),
          m_exceptions_at_lock(other.m_exceptions_at_lock),
          m_poisoned(other.m_poisoned) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (m_owner != nullptr && std::uncaught_exceptions() > m_exceptions_at_lock) {
        m_owner->m_poisoned.store(true, std::memory_order_relaxed);
      }
    }

    // True when the mutex was poisoned at the moment this guard took it.
    [[nodiscard]] bool poisoned() const noexcept { return m_poisoned; }

    [[nodiscard]] T& operator*() noexcept { return m_owner->m_value; }
    [[nodiscard]] const T& operator*() const noexcept { return m_owner->m_value; }
    [[nodiscard]] T* operator->() noexcept { return &m_owner->m_value; }
    [[nodiscard]] const T* operator->() const noexcept { return &m_owner->m_value; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex& owner, std::unique_lock<std::mutex> lock) noexcept
        : m_owner(&owner),
          m_lock(std::move(lock)),
          m_exceptions_at_lock(std::uncaught_exceptions()),
          m_poisoned(owner.m_poisoned.load(std::memory_order_relaxed)) {}

    PoisonableMutex* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions_at_lock;
    bool m_poisoned;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : m_value(std::forward<Args>(args)...) {}

  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  [[nodiscard]] Guard lock() { return Guard(*this, std::unique_lock(m_mutex)); }

  // nullopt when another holder has the lock right now.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      return std::nullopt;
    }
    return Guard(*this, std::move(lock));
  }

  [[nodiscard]] bool is_poisoned() const noexcept {
    return m_poisoned.load(std::memory_order_relaxed);
  }
  void clear_poison() noexcept { m_poisoned.store(false, std::memory_order_relaxed); }

 private:
  std::mutex m_mutex;
  // Written under the mutex; atomic so that is_poisoned() may look without taking it.
  std::atomic<bool> m_poisoned{false};
  T m_value;
};

}  // namespace support::poisonable_mutex

namespace support {
using poisonable_mutex::POISONED_LOCK_MESSAGE;
using poisonable_mutex::PoisonableMutex;
}  // namespace support
