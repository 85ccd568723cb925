/*
 * Exercises PoisonableMutex<T>, whose lock() and try_lock() hand out a Guard that gives access to
 * the value and reports poisoned(). A guard destroyed by an exception thrown while it was alive
 * marks the mutex poisoned. Later guards still reach the value, and clear_poison() removes the
 * mark. The tests also check that an exception unwinding elsewhere does not poison, that a moved
 * guard still poisons, and that writers on several threads are kept apart.
 */
#include "support/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using support::PoisonableMutex;

struct Account {
  int balance = 0;
  int updates = 0;
};

TEST(PoisonableMutexTest, ExceptionInsideTheRegionPoisonsAndLaterLockersStillReachTheValue) {
  PoisonableMutex<Account> account;
  {
    auto guard = account.lock();
    EXPECT_FALSE(guard.poisoned());
    guard->balance = 10;
  }
  EXPECT_FALSE(account.is_poisoned());
  try {
    auto guard = account.lock();
    guard->balance = 99;  // half of an update...
    throw std::runtime_error("failed before updates was counted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(account.is_poisoned());
  {
    auto guard = account.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(guard->balance, 99);  // ...is visible, together with the mark
    EXPECT_EQ(guard->updates, 0);
  }
  account.clear_poison();
  EXPECT_FALSE(account.lock().poisoned());
  EXPECT_EQ(support::POISONED_LOCK_MESSAGE, "poisoned lock: another task failed inside");
}

// A lock taken and released normally while an unrelated exception unwinds (in a destructor)
// did not fail inside the region and must not poison.
struct LocksDuringUnwinding {
  PoisonableMutex<int>& mutex;
  ~LocksDuringUnwinding() {
    auto guard = mutex.lock();
    ++*guard;
  }
};

TEST(PoisonableMutexTest, LockingDuringSomeoneElsesUnwindingDoesNotPoison) {
  PoisonableMutex<int> mutex(0);
  try {
    LocksDuringUnwinding locker{mutex};
    throw std::logic_error("unrelated");
  } catch (const std::logic_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(PoisonableMutexTest, TryLockFailsWhileHeldAndAMovedGuardStillPoisons) {
  PoisonableMutex<int> mutex(5);
  {
    auto held = mutex.lock();
    bool other_thread_got_it = true;
    // The probe runs on a second thread and is joined before the held guard is released, so
    // try_lock must see the mutex taken and return an empty optional.
    std::thread([&] { other_thread_got_it = mutex.try_lock().has_value(); }).join();
    EXPECT_FALSE(other_thread_got_it);
  }
  try {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    // Both the moved-to guard and the moved-from one are destroyed during unwinding. The checks
    // below show the move neither loses the poison mark nor leaves the lock held.
    std::optional<PoisonableMutex<int>::Guard> moved(std::move(*guard));
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  // try_lock succeeding here proves unwinding released the lock even though it poisoned the mutex.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(PoisonableMutexTest, ExcludesConcurrentWriters) {
  PoisonableMutex<Account> account;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        auto guard = account.lock();
        // A read-modify-write across two fields: torn without mutual exclusion.
        const int before = guard->balance;
        guard->updates += 1;
        guard->balance = before + 2;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto guard = account.lock();
  // Eight threads times 10,000 iterations give 80,000 updates, each adding 2 to balance, so
  // 160,000. A lost update would leave balance short.
  EXPECT_EQ(guard->updates, 80'000);
  EXPECT_EQ(guard->balance, 160'000);
  EXPECT_FALSE(guard.poisoned());
}

}  // namespace
