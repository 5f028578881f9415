/*
 * Checks which connection name a node's parsed YAML yields. The lookups take config.meta before
 * the top-level meta, under either key, connection or qel_connection. The second test adds
 * source_meta, which answers once the node's own places give nothing.
 */
#include "qel/utils/origintag.hpp"

#include <gtest/gtest.h>

#include "qel/core/yaml.hpp"

using qel::utils::origintag::yml_connection;

TEST(YmlConnection, LookupOrderTable) {
  struct Case {
    const char* yaml;
    std::optional<std::string> expect;
  };
  // An empty string, 0 or false counts as unset and the search goes on: connection 0 yields
  // "fallback" from qel_connection, while 42 and 1.5 come back as text. A config or meta of the
  // wrong shape is passed over.
  const Case cases[] = {
      {"config: {meta: {connection: a}}\nmeta: {connection: b}\n", "a"},
      {"config: {meta: {qel_connection: a}}\nmeta: {connection: b}\n", "a"},
      {"config: {meta: {connection: '', qel_connection: legacy}}\n", "legacy"},
      {"config: {meta: {connection: ''}}\nmeta: {qel_connection: top}\n", "top"},
      {"config: [1, 2]\nmeta: {connection: b}\n", "b"},
      {"config: {meta: text}\nmeta: {connection: b}\n", "b"},
      {"meta: {connection: 42}\n", "42"},
      {"meta: {connection: 1.5}\n", "1.5"},
      {"meta: {connection: 0, qel_connection: fallback}\n", "fallback"},
      {"meta: {connection: false}\n", std::nullopt},
      {"name: raw\n", std::nullopt},
      {"meta: [connection]\n", std::nullopt},
      {"config: {}\nmeta: {}\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(yml_connection(qel::load_yaml(c.yaml)), c.expect) << c.yaml;
  // A bare string document gives no connection.
  EXPECT_EQ(yml_connection(qel::Value("not a mapping")), std::nullopt);
}

TEST(SourceConnection, TheNodesOwnMetaThenItsSources) {
  using qel::utils::origintag::source_connection;
  EXPECT_EQ(source_connection(qel::load_yaml("config: {meta: {connection: own}}\nsource_meta: {connection: src}\n")),
            "own");
  EXPECT_EQ(source_connection(qel::load_yaml("meta: {}\nsource_meta: {qel_connection: src}\n")), "src");
  EXPECT_EQ(source_connection(qel::load_yaml("meta: {}\nsource_meta: {}\n")), std::nullopt);
}
