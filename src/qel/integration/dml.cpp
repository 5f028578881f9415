#include "qel/integration/dml.hpp"

#include <unicode/uchar.h>

#include <limits>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace qel::integration::dml {

namespace {

// The tool's affected-row note, as in "(12 affected records)" or "(1 affected record)".
const Regex AFFECTED(R"(\((\d+)\s+affected\s+records?\))");

// The lower-cased `type` of an output; empty when it is missing or empty, and also when it is a
// list or mapping, which the mapper refuses in its own words.
std::string _output_type(const Value& output) {
  if (!output.is_object()) return "";
  auto it = output.find("type");
  if (it == output.end() || is_empty(*it) || it->is_array() || it->is_object()) return "";
  return text::lower(value_text(*it));
}

}  // namespace

namespace detail {

std::string trim_statement(const std::string& sql) { return text::strip(text::rstrip(text::strip(sql), ";")); }

std::optional<long long> affected_count(const std::string& message) {
  const auto found = AFFECTED.search(message);
  if (!found) return std::nullopt;
  // \d takes every decimal digit of Unicode, so each is read by its digit value.
  long long count = 0;
  for (const char32_t cp : text::to_u32(found->str(1))) {
    const int digit = u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0) return std::nullopt;
    if (count > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

}  // namespace detail

DmlResult execute_on(const std::string& profile_name, const std::string& connection, const std::string& sql,
                     const std::optional<std::string>& profiles_dir, long long timeout, const Haulwright* orchestrator,
                     const Linkwright* mapper) {
  const std::string statement = detail::trim_statement(sql);
  if (statement.empty()) throw DmlError("empty SQL statement");

  std::optional<Linkwright> own_mapper;
  if (!mapper) mapper = &own_mapper.emplace(profiles_dir);

  const Value* output = nullptr;
  try {
    output = &mapper->get_output(profile_name, connection);
  } catch (const LinkwrightError& e) {
    throw DmlError(e.what(), std::current_exception());
  }

  // Stores and folders have no engine: refuse them before the tool is involved at all.
  const std::string ctype = _output_type(*output);
  if (Linkwright::CLOUD_STORAGE.count(ctype) || Linkwright::FILESYSTEMS.count(ctype)) {
    throw DmlError("'" + connection + "' is a " + ctype +
                   " bucket/filesystem connection — it has no SQL engine to execute statements on");
  }

  linkwright::SlingConnection mapped;
  try {
    mapped = mapper->map_to_sling_url(profile_name, connection);
  } catch (const LinkwrightError& e) {
    throw DmlError(e.what(), std::current_exception());
  }

  std::optional<Haulwright> own_runner;
  if (!orchestrator) orchestrator = &own_runner.emplace(std::nullopt, 4, timeout);

  auto [ok, message] = orchestrator->exec_on_target(mapped.url, statement, mapped.metadata);
  // The count is read from the message as the runner gave it, failed or not: a failed statement
  // may still have reported what it changed.
  DmlResult result;
  result.affected = detail::affected_count(message);
  result.ok = ok;
  result.detail = ok ? std::move(message) : Haulwright::error_reason(message);
  return result;
}

}  // namespace qel::integration::dml
