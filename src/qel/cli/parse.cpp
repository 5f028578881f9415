#include "qel/cli/parse.hpp"

#include <iostream>

#include "qel/utils/siteprefs.hpp"

namespace qel::cli::parse {

GateResult require_healthy(const std::string& project_dir, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
  try {
    utils::siteprefs::check_dbt_project_has_no_qel_keys(project_dir);
  } catch (const utils::siteprefs::MisplacedQELKeyError& e) {
    std::cerr << e.what() << "\n";
    std::cerr.flush();
    return GateResult{false, 1};
  }
  return GateResult{};
}

}  // namespace qel::cli::parse
