// What the mappers' tests share: a table of outputs with the exact connection string and metadata
// each must map to, a table of refusals, and the fixture that runs both.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "linkwright_peer.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/integration/linkwright.hpp"
#include "support/testing.hpp"

namespace lw = qel::integration::linkwright;
using lw::Linkwright;
using lw::LinkwrightPeer;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::TempDir;
using qel::testing::write_file;
using Mapper = LinkwrightPeer::Mapper;

inline Value J(const std::string& json) { return qel::parse_json(json); }

// The metadata a mapper gave, once the retry pair that the core appends last is checked and cut.
inline Value mapper_keys(Value metadata) {
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  EXPECT_GE(keys.size(), 2u);
  if (keys.size() < 2) return metadata;
  EXPECT_EQ(keys[keys.size() - 2], "retries");
  EXPECT_EQ(keys.back(), "retry_delay");
  metadata.erase("retries");
  metadata.erase("retry_delay");
  return metadata;
}

// One output and what it must map to: the connection string and the metadata's JSON text, both
// exact (member order included).
struct MapCase {
  std::string output;
  std::string conn;
  std::string metadata;
};

// An output and the one message its mapper must refuse it with.
struct RefusalCase {
  std::string output;
  std::string message;
};

class MapperTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard env;
  std::string home;
  std::optional<Linkwright> lw_;

  void SetUp() override {
    home = dir / "home";
    qel::paths::make_dirs(home);
    env.set("HOME", home);
    write_file(dir / "profiles.yml", "p: {outputs: {}}\n");
    lw_.emplace(dir.path());
    write_file(home + "/keys/sa.json", "{}");
    write_file(home + "/keys/rsa.p8", "key");
  }

  const Linkwright& l() const { return *lw_; }

  void expect_maps(Mapper mapper, const std::vector<MapCase>& cases) const {
    for (const auto& c : cases) {
      try {
        const auto mapped = mapper(l(), J(c.output));
        EXPECT_EQ(mapped.url, c.conn) << c.output;
        EXPECT_EQ(qel::json_text(mapped.metadata), c.metadata) << c.output;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.output << " failed: " << e.what();
      }
    }
  }

  void expect_refusals(Mapper mapper, const std::vector<RefusalCase>& cases) const {
    for (const auto& c : cases) {
      try {
        mapper(l(), J(c.output));
        ADD_FAILURE() << c.output << " was not refused";
      } catch (const lw::InvalidConnectionConfig& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.output;
      }
    }
  }
};
