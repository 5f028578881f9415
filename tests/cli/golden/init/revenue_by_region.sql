-- Your first model. The default target is DuckDB, so this (and every
-- model on the default target) is DuckDB SQL — one dialect everywhere.
--
-- When you add real connections to profiles.yml, declare their tables
-- in models/sources.yml (each source names its connection) and switch a
-- model to `materialized='f_table'` to federate them — same SQL, data
-- streamed live from wherever it lives. The assistant of `qel serve`
-- (its generate_sources tool) proposes the sources.yml for you.

select
    region,
    count(*)    as orders,
    sum(amount) as revenue
from {{ ref('sample_orders') }}
group by region
