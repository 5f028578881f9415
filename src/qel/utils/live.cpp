/*
 * Finds ref and source calls in a query's text, and runs a query through the transfer tool so that
 * its std::exception failures surface as LiveQueryError.
 */
#include "qel/utils/live.hpp"

#include "qel/core/secrets.hpp"

namespace qel::utils::live {

const Regex& REF_RE() {
  // \1 and \3 make each name close with the quote that opened it; with one argument, groups 3 and
  // 4 stay unmatched.
  static const Regex re(R"RE(\{\{\s*ref\(\s*(['\"])([^'\"]+)\1\s*(?:,\s*(['\"])([^'\"]+)\3\s*)?\)\s*\}\})RE");
  return re;
}

const Regex& SOURCE_RE() {
  static const Regex re(R"RE(\{\{\s*source\(\s*(['\"])([^'\"]+)\1\s*,\s*(['\"])([^'\"]+)\3\s*\)\s*\}\})RE");
  return re;
}

federation::haulwright::QueryRows rows_via_sling(const federation::haulwright::Haulwright& runner,
                                                 const std::string& connection_url, const std::string& sql,
                                                 const std::string& project_dir, const std::string& connection_type,
                                                 const readbound::Bound& bound) {
  try {
    return runner.query_rows(connection_url, sql, project_dir, connection_type, bound);
  } catch (const LiveQueryError&) {
    // Passed on unchanged, so its own status survives.
    throw;
  } catch (const std::exception& e) {
    throw LiveQueryError(secrets::mask_secrets(e.what()));
  }
}

}  // namespace qel::utils::live
