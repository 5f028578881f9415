// The assistant's diagnosis of the project's last dbt run, from target/run_results.json.
#pragma once

#include <string>

#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/maskview.hpp"

namespace qel::portal::parlex {

// A product error code in a message: "QEL" and three digits, case-sensitive, anywhere.
extern const Regex QEL_CODE_RE;

// {command, generated_at, counts, failures (first 20), warnings (first 10), all_green}; each entry
// {node, status, message (600 characters), qel_codes (only when the registry knows a code)}. The
// record (or the journal's newest run) is read through the masked view, so a message is cut in
// masked text. ChatError 404 when there is no readable record, 502 when it cannot be parsed.
Value diagnose_last_run(const maskview::Masks& masks, const std::string& project_dir);
// The same with the masks of the project's own settings.
Value diagnose_last_run(const std::string& project_dir);

}  // namespace qel::portal::parlex
