#pragma once
// Comparing two ways of doing the same work on a shared machine: the two sides take turns, round
// by round (A B, then B A, so that neither always runs second), each round's pair meets the same
// load, and the figure is the median of the per-round ratios with their spread and the load
// average of the run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Alternation {
  std::vector<double> ours;       // seconds per round
  std::vector<double> reference;  // seconds per round, the same round's reference
  double load_before = 0;
  double load_after = 0;
};

inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

inline double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs each side once to warm caches, then `rounds` rounds of one run of each side. `after_each`,
// when given, runs untimed after every run of either side (to clear what the run left).
inline Alternation alternate(int rounds, const std::function<void()>& ours,
                             const std::function<void()>& reference,
                             const std::function<void()>& after_each = {}) {
  Alternation result;
  result.load_before = load_average();
  const auto run = [&after_each](const std::function<void()>& work) {
    const double seconds = timed(work);
    if (after_each) {
      after_each();
    }
    return seconds;
  };
  run(ours);
  run(reference);
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      result.ours.push_back(run(ours));
      result.reference.push_back(run(reference));
    } else {
      result.reference.push_back(run(reference));
      result.ours.push_back(run(ours));
    }
  }
  result.load_after = load_average();
  return result;
}

// How many repetitions of `work` make one sample of at least `min_seconds` (at least one), so that
// short operations are not measured at the clock's resolution.
inline int repetitions_for(const std::function<void()>& work, double min_seconds) {
  const double once = std::max(timed(work), 1e-9);
  return std::max(1, static_cast<int>(min_seconds / once + 0.999));
}

inline std::function<void()> repeated(int times, std::function<void()> work) {
  return [times, work = std::move(work)] {
    for (int i = 0; i < times; ++i) {
      work();
    }
  };
}

// The value at quantile q (0..1) of sorted values, by linear interpolation.
inline double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const auto high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

struct RatioSummary {
  double median = 0;
  double q1 = 0;
  double q3 = 0;
  double min = 0;
  double max = 0;
};

// The per-round ratios ours / reference.
inline RatioSummary ratios(const Alternation& run) {
  std::vector<double> values;
  for (std::size_t i = 0; i < run.ours.size() && i < run.reference.size(); ++i) {
    values.push_back(run.ours[i] / run.reference[i]);
  }
  if (values.empty()) {
    return {};
  }
  return {quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75),
          quantile(values, 0), quantile(values, 1)};
}

// One line per figure:
//   <name>: ours <median> <unit>, <reference name> <median> <unit>, time ratio <median>
//   (quartiles a-b, range c-d, n rounds), load <before>-<after> on <cpus> CPUs[; target <= x: met]
// `scale` turns seconds per round into the unit shown (1e3 for ms per round, or a divisor
// giving a time per operation).
inline void print_figure(const std::string& name, const std::string& reference_name,
                         const Alternation& run, double scale, const char* unit,
                         double target_at_most = 0) {
  const RatioSummary r = ratios(run);
  std::printf(
      "%s: ours %.3f %s, %s %.3f %s, time ratio %.3f (quartiles %.3f-%.3f, range %.3f-%.3f, %zu "
      "rounds), load %.1f-%.1f on %u CPUs",
      name.c_str(), quantile(run.ours, 0.5) * scale, unit, reference_name.c_str(),
      quantile(run.reference, 0.5) * scale, unit, r.median, r.q1, r.q3, r.min, r.max,
      run.ours.size(), run.load_before, run.load_after, std::thread::hardware_concurrency());
  if (target_at_most > 0) {
    std::printf("; target <= %.2f: %s", target_at_most, r.median <= target_at_most ? "met" : "NOT met");
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace bench
