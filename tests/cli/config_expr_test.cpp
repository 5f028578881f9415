/*
 * Runs a table of SQL texts through the check for a config call whose materialized value is an
 * expression rather than a quoted literal. Where a text holds two config calls, the first decides:
 * my_macro() before 'view' gives true, 'view' before var('m') false.
 */
#include "qel/cli/config_expr.hpp"

#include <gtest/gtest.h>

using qel::cli::config_expr::declares_computed_materialization;

TEST(ConfigExpr, ComputedMaterialization) {
  const std::pair<const char*, bool> cases[] = {
      {"select 1", false},
      {"{{ config(tags=['x']) }}", false},
      {"{{ config(materialized='table') }}", false},
      {"{{ config(materialized = \"f-table\" , tags=['x']) }}", false},
      {"{{ config(materialized=var('mat')) }}", true},
      {"{{ config(materialized=('view' if target.type == 'x' else 'table')) }}", true},
      {"{{ config(materialized=my_macro()) }}\n{{ config(materialized='view') }}", true},
      {"{{ config(materialized='view') }}\n{{ config(materialized=var('m')) }}", false},
      {"{{ config(materialized == 'view') }}", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(declares_computed_materialization(sql), want) << sql;
}
