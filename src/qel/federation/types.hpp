// Declared column types after a load. The loaders land a declared type in a looser form of their
// own (on postgres a declared decimal can land as bare `numeric`); the statements here restore
// the declared precision in the target's catalog. The values are exact either way.
#pragma once

#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::federation::types {

// The statements that restore the declared types of `columns` (column name -> declared type text;
// null or empty gives none) on `target_object` of `engine`: on postgres and redshift one
// ALTER TABLE ... ALTER COLUMN ... TYPE numeric(p,s) per declared decimal or numeric with a
// precision; nothing on other engines, whose loaders keep the declared type. Throws qel::Error
// when the target object cannot be named safely.
std::vector<std::string> post_load_ddl(const Value& columns, const std::string& engine,
                                       const std::string& target_object);

}  // namespace qel::federation::types
