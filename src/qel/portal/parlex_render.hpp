// The assistant's renderers: a model's config block from structured options, and dbt property
// files (sources YAML, models YAML) from structured descriptions, each in one canonical shape.
// They hold no state, read and write nothing; refusals are ChatError 400.
#pragma once

#include <set>
#include <string>

#include "qel/core/value.hpp"

namespace qel::portal::parlex {

// The legal materializations; those beginning "f_" are federated.
extern const std::set<std::string> MATERIALIZATIONS;
// The legal incremental strategies.
extern const std::set<std::string> INCREMENTAL_STRATEGIES;

// The "{{ config(...) }}" block that opens a model's SQL file, from the tool call's arguments:
// validated against the materialization rules (the first broken rule refuses), then one line per
// non-empty key in a fixed order. Texts are quoted with `\` and `'` escaped; lists and mappings
// are written as Jinja literals, so no value can end its string or the block.
std::string render_model_config(const Value& args);

// A sources YAML document (`version` 2, `sources`): every source carries its connection as
// config.meta.connection; ChatError 400 for a source without one and for no sources.
std::string render_sources_yml(const Value& spec);
// A models YAML document (`version` 2, `models`); ChatError 400 "no models given".
std::string render_models_yml(const Value& spec);

}  // namespace qel::portal::parlex
