// One SQL statement on a named profiles.yml connection, outside a model build: the primitive
// behind model hooks, `qel exec`, the explorer's grid editor and the API portal's writes. The
// statement takes the same lane as every cross-engine statement: the connection mapper turns the
// output into a transfer-tool connection string, and the transfer runner runs it (in this process
// for DuckDB and SQLite files, through the tool for every other engine). Object stores and local
// filesystems have no SQL engine and are refused before anything runs.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "qel/core/errors.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"

namespace qel::integration::dml {

using qel::federation::haulwright::Haulwright;
using qel::integration::linkwright::Linkwright;
using qel::integration::linkwright::LinkwrightError;

// A statement that could not be sent to an engine. The text is shown to the user unchanged; when
// it replaces a refusal of the connection mapper it carries that refusal's text, and the
// refusal itself as its cause.
struct DmlError : Error {
  explicit DmlError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), cause(std::move(cause)) {}
  std::exception_ptr cause;
};

// What one statement came to.
struct DmlResult {
  // The statement ran.
  bool ok = false;
  // On success the runner's message as it came back ("ok" for a file database run in this
  // process, else the tail of the tool's output); on failure its one-line reason.
  std::string detail;
  // The affected-row count the tool printed, when its message holds one.
  std::optional<long long> affected;
};

// Runs `sql` (trimmed of blanks and trailing semicolons, otherwise unchanged) on output
// `connection` of profile `profile_name`. A mapper or runner passed in is used as it is; without
// one, a Linkwright is made from `profiles_dir` and a Haulwright with `timeout` seconds. A
// statement that reached its engine and failed comes back with ok false; DmlError is thrown for an
// empty statement, an object-store or filesystem output, and a refusal of the mapper's lookup or
// mapping. Errors of making the mapper or the runner pass through unchanged.
DmlResult execute_on(const std::string& profile_name, const std::string& connection, const std::string& sql,
                     const std::optional<std::string>& profiles_dir = std::nullopt, long long timeout = 300,
                     const Haulwright* orchestrator = nullptr, const Linkwright* mapper = nullptr);

namespace detail {
// The statement as it is sent: blanks off both ends, then every trailing semicolon, then blanks.
std::string trim_statement(const std::string& sql);
// The count of the first "(N affected records)" in `message`; none without one (or when N does
// not fit a whole number of 64 bits).
std::optional<long long> affected_count(const std::string& message);
}  // namespace detail

}  // namespace qel::integration::dml
