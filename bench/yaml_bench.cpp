// load_yaml of a large mapping against yaml-cpp's own YAML::Load of the same text, side by side.
// Run by hand: build/bench/yaml_bench [keys]  (default 200000).
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/core/yaml.hpp"

namespace {

double seconds_of(const auto& fn, int rounds) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (d.count() < best) best = d.count();
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long keys = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  // A profiles.yml-like mapping: one profile whose outputs hold `keys` entries of plain scalars.
  std::string text = "outputs:\n";
  for (long i = 0; i < keys; ++i) {
    text += "  key_" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
  }
  std::size_t ours_size = 0, theirs_size = 0;
  const double ours = seconds_of([&] { ours_size = qel::load_yaml(text)["outputs"].size(); }, 3);
  const double theirs = seconds_of([&] { theirs_size = YAML::Load(text)["outputs"].size(); }, 3);
  std::printf("mapping of %ld keys, %.1f MB of YAML (best of 3)\n", keys, text.size() / 1e6);
  std::printf("  load_yaml   %8.3f s  (%zu keys)\n", ours, ours_size);
  std::printf("  YAML::Load  %8.3f s  (%zu keys)\n", theirs, theirs_size);
  std::printf("  ratio       %8.2fx\n", ours / theirs);
  return ours_size == static_cast<std::size_t>(keys) && theirs_size == static_cast<std::size_t>(keys) ? 0 : 1;
}
