// lint_model: quick checks of one model's SQL against the live project index, for the editor's
// lint endpoint. Safe to call from many threads on one index.
#pragma once

#include <string>

#include "qel/core/value.hpp"
#include "qel/utils/project.hpp"

namespace qel::portal::lint {

// {"model": name, "ok": bool, "findings": [{"rule", "message"}...]}: an empty SQL text, a ref()
// to a model the project does not have, a model that refs itself, unbalanced "{{" / "}}".
Value lint_model(const utils::project::ProjectIndex& index, const std::string& model_name, const std::string& sql);

}  // namespace qel::portal::lint
