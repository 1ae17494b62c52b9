// What the tests see of a robust mutex from outside: who holds it and whether a thread is
// blocked on it. Neither is in the pthread interface; both are read from the C library's
// lock word, whose layout is glibc's.
#pragma once

#include <linux/futex.h>
#include <sys/types.h>

#include <cstdint>
#include <type_traits>

#include "tolvan_gripper/shared_memory.h"

#ifndef __GLIBC__
#error "the tests read glibc's robust-mutex lock word; this C library keeps its mutex otherwise"
#endif

namespace tolvan_test {

// glibc keeps a robust mutex's futex word first in pthread_mutex_t: the owner's thread id
// (FUTEX_TID_MASK), FUTEX_WAITERS and FUTEX_OWNER_DIED.
static_assert(std::is_standard_layout<vomu_tolvan_gripper::RobustMutex>::value &&
                  sizeof(vomu_tolvan_gripper::RobustMutex) == sizeof(pthread_mutex_t),
              "a RobustMutex is one pthread_mutex_t");

/// The lock word, read atomically. Any thread.
inline std::uint32_t lockWord(const vomu_tolvan_gripper::RobustMutex& mutex) {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(&mutex), __ATOMIC_SEQ_CST);
}

/// The thread id of the lock's holder; 0 when it is free.
inline pid_t lockOwner(const vomu_tolvan_gripper::RobustMutex& mutex) {
  return static_cast<pid_t>(lockWord(mutex) & FUTEX_TID_MASK);
}

/// True while a thread is blocked waiting for the lock.
inline bool hasWaiter(const vomu_tolvan_gripper::RobustMutex& mutex) {
  return (lockWord(mutex) & FUTEX_WAITERS) != 0;
}

}  // namespace tolvan_test
