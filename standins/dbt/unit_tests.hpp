// Unit tests of models (`unit_tests:` in properties YAML): rows given for the refs and sources a
// model reads, and the rows it is expected to give. A unit test runs the model's SQL on the target
// with each input replaced by a CTE of its given rows, and compares the result with the expected
// rows as dbt does (in any order, on the expected columns only).
#pragma once

#include <string>
#include <vector>

#include "engine.hpp"
#include "project.hpp"

namespace dbt_standin {

// Reads the `unit_tests:` of one properties file (`ofp`, its folders under the model path) into
// nodes of type "unit_test"; the models must be read before. DbtError where dbt stops the parse.
void read_unit_tests(Project& p, const qel::Value& doc, const std::string& ofp, const std::string& rel,
                     const std::vector<std::string>& folders);

// The unit test as the manifest's `unit_tests` member holds it.
qel::Value unit_test_json(const Project& p, const Node& n);

// "model::test", the name of a unit test on dbt's status lines.
std::string unit_test_label(const Project& p, const Node& n);

struct UnitTestRun {
  bool passed = false;
  std::string message;  // "actual differs from expected" and the difference, when it failed
};
// Runs a unit test on `engine`, writing its SQL under target/compiled (n.compiled_code and
// n.compiled_path are set once it compiled). DbtError on a compilation error; the engine's
// exceptions as they come.
UnitTestRun run_unit_test(const Project& p, Node& n, Engine& engine);

// The difference of expected and actual rows (cells as printed) as a table: a header row "@@"
// with the column names, then "→" for a row whose cells differ ("expected→actual"), "---" for an
// expected row that is missing, "+++" for an actual row that was not expected, unchanged rows next
// to a change as context and "..." for the others; columns padded and separated by ",".
std::string rows_difference(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& expected,
                            const std::vector<std::vector<std::string>>& actual);

}  // namespace dbt_standin
