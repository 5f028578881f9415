/*
 * Scans a model's SQL as plain text and gathers findings in one JSON value; no check stops the
 * others, so one text can yield several. Refs are picked out by regex and compared with the
 * model's own name, then with the index.
 */
#include "qel/portal/lint.hpp"

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::portal::lint {

namespace {

// Built on the first call and shared after that; C++ makes the static's initialization
// thread-safe.
const Regex& ref_pattern() {
  static const Regex re(R"(\bref\(\s*['"]([^'"]+)['"]\s*(?:,\s*['"]([^'"]+)['"]\s*)?\))");
  return re;
}

std::size_t count_of(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  // Resumes past each match, so "{{{{" counts as 2; `what` must not be empty, or the search would
  // never advance.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

Value finding(const std::string& rule, const std::string& message) {
  Value f = Value::object();
  f["rule"] = rule;
  f["message"] = message;
  return f;
}

}  // namespace

Value lint_model(const utils::project::ProjectIndex& index, const std::string& model_name, const std::string& sql) {
  Value findings = Value::array();
  if (text::strip(sql).empty()) findings.push_back(finding("empty-sql", "the model has no SQL"));
  for (const auto& m : ref_pattern().finditer(sql)) {
    // ref('package', 'model') names the model second.
    const std::string name = m.groups.size() > 2 && m.groups[2] ? *m.groups[2] : m.str(1);
    // Tested before the index, so a model the index lacks still gets self-ref, not unknown-ref; an
    // empty model name skips this test.
    if (!model_name.empty() && name == model_name) {
      findings.push_back(finding("self-ref", "the model refs itself: ref('" + name + "')"));
    } else if (!index.has_model(name)) {
      findings.push_back(finding("unknown-ref", "ref('" + name + "') names no model of the project"));
    }
  }
  if (count_of(sql, "{{") != count_of(sql, "}}"))
    findings.push_back(finding("unbalanced-jinja", "'{{' and '}}' do not pair up"));
  Value out = Value::object();
  out["model"] = model_name;
  out["ok"] = findings.empty();
  out["findings"] = findings;
  return out;
}

}  // namespace qel::portal::lint
