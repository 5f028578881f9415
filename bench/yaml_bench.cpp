// load_yaml of a large mapping against yaml-cpp's own YAML::Load of the same text, side by side:
// after one warm-up of each, the two alternate for `pairs` pairs (default 5); each one's median
// with min and max, the ratio of the medians and the range of one pair's ratio are printed.
// Run by hand: build/bench/yaml_bench [keys] [pairs]  (default 200000 keys).
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pairs.hpp"
#include "qel/core/yaml.hpp"

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  const int pairs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 5;
  // A profiles.yml-like mapping: one profile whose outputs hold `keys` entries of plain scalars.
  std::string text = "outputs:\n";
  for (long i = 0; i < keys; ++i) {
    text += "  key_" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
  }
  std::size_t ours_size = 0, theirs_size = 0;
  const auto [ours, theirs] = bench::pairs(
      pairs, [&] { ours_size = qel::load_yaml(text)["outputs"].size(); },
      [&] { theirs_size = YAML::Load(text)["outputs"].size(); }, 1);
  char label[96];
  std::snprintf(label, sizeof label, "mapping of %ld keys, %.1f MB of YAML (%zu and %zu keys read)", keys,
                text.size() / 1e6, ours_size, theirs_size);
  bench::report(label, "YAML::Load", theirs, "load_yaml", ours, 0);
  return ours_size == static_cast<std::size_t>(keys) && theirs_size == static_cast<std::size_t>(keys) ? 0 : 1;
}
