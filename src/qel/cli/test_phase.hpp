// The test phase of `qel test`: dbt's data tests, plus the federation lane for the tests that
// read relations living off the default target.
#pragma once

#include <string>
#include <vector>

namespace qel::cli::test_phase {

// `argv` starts with the verb word "test". dbt compiles and lists the selected tests; tests that
// read a federation model or a source on another connection than the default target run through
// the federation lane, the rest through dbt's `test`; the lane's records join dbt's in
// target/run_results.json. Exit 1 when dbt failed or the lane counted a failure. Without such
// tests the whole command is dbt's, as typed.
int test_cli(const std::vector<std::string>& argv);

}  // namespace qel::cli::test_phase
