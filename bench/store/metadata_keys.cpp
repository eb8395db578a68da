// Reads metadata whose registers hold many keys, as POST /acq and the reader of metadata.yml do
// (Metadata::try_from), four ways in the same run: ordinary text keys (the baseline), integer
// keys, text keys that share a long prefix (each comparison of two keys reads the prefix), and
// two-number list keys chosen so that all of them share one value of a fixed hash (the kind of
// key set a sender can build against any hash without a secret: here the combination of type
// and value hashes `seed ^ (h + 0x9E3779B97F4A7C15 + (seed << 6) + (seed >> 2))`, which is
// invertible in h), which are read and then refused as keys Python cannot load. Prints seconds
// per read (best of the rounds) and the ratio to ordinary text keys: checking keys must cost
// about the same for every key set, in proportion to its text.
//
//   metadata_keys [--keys N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "bench_support/options.hpp"
#include "quillstore/acquisition/metadata.hpp"

using Clock = std::chrono::steady_clock;
using quillstore::acquisition::Metadata;

namespace {

const std::string kParams = "params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\nregisters:\n";

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
std::uint64_t mix(std::uint64_t seed, std::uint64_t h) { return seed ^ (h + kGolden + (seed << 6) + (seed >> 2)); }
// The hash of a non-negative integer and of a list, each seeded with its type's number.
constexpr std::uint64_t kIntegerType = 2, kListType = 6;
std::uint64_t integer_hash(std::uint64_t u) { return mix(kIntegerType, u); }

// The integer y for which the list [x, y] hashes to `target`: each step of `mix` is undone.
std::uint64_t partner(std::uint64_t x, std::uint64_t target) {
  const std::uint64_t h1 = mix(kListType, integer_hash(x));
  const std::uint64_t hy = (target ^ h1) - kGolden - (h1 << 6) - (h1 >> 2);
  return (hy ^ kIntegerType) - kGolden - (kIntegerType << 6) - (kIntegerType >> 2);
}

std::string text_keys(std::uint64_t n) {
  std::string text = kParams;
  for (std::uint64_t k = 0; k < n; ++k) text += fmt::format("  r{}: {}\n", k, k);
  return text;
}

std::string integer_keys(std::uint64_t n) {
  std::string text = kParams;
  for (std::uint64_t k = 0; k < n; ++k) text += fmt::format("  {}: {}\n", k, k);
  return text;
}

std::string prefixed_keys(std::uint64_t n) {
  const std::string prefix(200, 'p');
  std::string text = kParams;
  for (std::uint64_t k = 0; k < n; ++k) text += fmt::format("  {}{}: {}\n", prefix, k, k);
  return text;
}

std::string colliding_list_keys(std::uint64_t n) {
  std::string text = kParams;
  for (std::uint64_t k = 0; k < n; ++k) text += fmt::format("  [{}, {}]: 1\n", k, partner(k, 0x5EED));
  return text;
}

// `keys` is the number of keys read, 0 for a text that must be refused.
double best_read(const std::string& text, std::uint64_t rounds, std::uint64_t keys) {
  double best = 1e30;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto metadata = Metadata::try_from(text);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (keys == 0 ? metadata.ok() : !metadata.ok() || metadata->registers.size() != keys) {
      std::fprintf(stderr, "metadata_keys: a key set was not read as it should be\n");
      std::exit(1);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t keys = 20'000;
  std::uint64_t rounds = 3;
  bench_support::Options cli("metadata_keys",
                             "Reads metadata of many register keys: text keys, integer keys, text keys of a\n"
                             "long shared prefix, and list keys that share one value of a fixed hash (refused).\n"
                             "Seconds per read and ratio to text keys.");
  cli.add("--keys", "N", "keys per metadata", keys).add("--rounds", "N", "reads per key set (best is shown)", rounds);
  if (auto status = cli.parse(argc, argv)) return *status;

  fmt::print("metadata_keys: {} keys, best of {} reads\n", keys, rounds);
  const std::string baseline_text = text_keys(keys);
  const double baseline = best_read(baseline_text, rounds, keys);
  const std::tuple<const char*, std::string, std::uint64_t> cases[] = {
      {"integer keys", integer_keys(keys), keys},
      {"keys of a 200-byte prefix", prefixed_keys(keys), keys},
      {"list keys of one hash, refused", colliding_list_keys(keys), 0},
  };
  for (const auto& [name, text, read] : cases) {
    const double seconds = best_read(text, rounds, read);
    fmt::print("{}: {:.3f} s ({} bytes)\n", name, seconds, text.size());
    fmt::print("    baseline: text keys {:.3f} s ({} bytes); ratio {:.2f}\n", baseline, baseline_text.size(),
               seconds / baseline);
    std::fflush(stdout);
  }
  return 0;
}
