#pragma once
// The targets' property checks: a broken property ends the run like a crash, so libFuzzer keeps
// the input that broke it.

#include <cstdlib>

namespace {

inline void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace
