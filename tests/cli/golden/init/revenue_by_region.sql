-- Your first model. The default target is DuckDB, so this (and every
-- model on the default target) is DuckDB SQL — one dialect everywhere.
--
-- When you add real connections to profiles.yml, declare their tables
-- in models/sources.yml (each source names its connection); the
-- assistant of `qel serve` (its generate_sources tool) proposes the
-- sources.yml for you. A model that reads them across engines is a
-- federation model (`materialized='f_table'`), which this build does
-- not run: `qel run` hands it to dbt, which has no such materialization.

select
    region,
    count(*)    as orders,
    sum(amount) as revenue
from {{ ref('sample_orders') }}
group by region
