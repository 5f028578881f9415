// The tests' one way into Haulwright's private members: each forwards to the member of the same
// name, with the member's own parameters (braced lists of commands and variables included).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/federation/haulwright.hpp"

namespace qel::federation::haulwright {

// Opens Haulwright's private members to the tests, so that one step, such as a staging cleanup or
// a single retried run, can be called without a whole transfer around it. Wrappers that take a
// Haulwright call the member on that object; the others reach static members and need no object.
// The struct keeps no state, so whatever one call leaves for the next lives outside it. Access
// rests on Haulwright naming this struct, in this namespace, as a friend.
struct HaulwrightPeer {
  // The caller shares ownership, so the semaphore it got stays alive for as long as the test holds
  // the pointer.
  static std::shared_ptr<threads::BoundedSemaphore> current_gate() { return Haulwright::_current_gate(); }
  static std::string find_sling_binary() { return Haulwright::_find_sling_binary(); }

  // With a null meta the connection text alone decides; a non-empty type in meta outranks it.
  static bool is_cloud_transient_scope(const Haulwright& h, const std::string& connection_url,
                                       const Value& meta = nullptr) {
    return h._is_cloud_transient_scope(connection_url, meta);
  }
  // The hook stands before the connection string, so a caller that has just a string must pass {}
  // for the hook.
  static RunResult run_with_connect_retries(const Haulwright& h, const std::vector<std::string>& cmd,
                                            const SlingEnv& env, const Value& meta, const std::string& subject,
                                            const std::function<void()>& before_retry = {},
                                            const std::string& connection_url = "") {
    return h._run_with_connect_retries(cmd, env, meta, subject, before_retry, connection_url);
  }
  // The connection string comes before meta here, the reverse of run_with_connect_retries.
  static RunResult run_sling_waking(const Haulwright& h, const std::vector<std::string>& cmd, const SlingEnv& env,
                                    const std::string& connection_url, const Value& meta = nullptr) {
    return h._run_sling_waking(cmd, env, connection_url, meta);
  }

  static StagedTable staged(const Haulwright& h, const std::string& target_object, const std::string& connection_url,
                            const Value& target_options = nullptr) {
    return h._staged(target_object, connection_url, target_options);
  }
  static LoadConnection open_staging_root(const Haulwright& h, const std::string& target_object,
                                          const std::string& connection_url) {
    return h._open_staging_root(target_object, connection_url);
  }
  static void close_staging_root(const Haulwright& h, const std::string& connection_url,
                                 const std::optional<std::string>& root) {
    h._close_staging_root(connection_url, root);
  }
  static void complete_intent(const std::string& intent) { Haulwright::_complete_intent(intent); }
  static void finish_staged(const Haulwright& h, const std::string& connection_url,
                            const std::optional<std::string>& root, const StagedTable& staged, bool landed) {
    h._finish_staged(connection_url, root, staged, landed);
  }
  static void sweep_staging(const Haulwright& h, const std::string& connection_url, const Value& stage = nullptr) {
    h._sweep_staging(connection_url, stage);
  }
  static void clear_staging_for_retry(const Haulwright& h, const std::string& connection_url,
                                      const Value& target_options) {
    h._clear_staging_for_retry(connection_url, target_options);
  }

  static ExtractionResult execute_extraction(const Haulwright& h, const ExtractionTask& task) {
    return h._execute_extraction(task);
  }
  // The optional may be empty, so a test has to check it before it reads the transfer result.
  static std::optional<TransferResult> bulk_lane_outcome(const bulkload::BulkResult& result,
                                                         const std::string& connection_url) {
    return Haulwright::_bulk_lane_outcome(result, connection_url);
  }
  // Three answers are possible: true, false and none. An optional that holds false still counts as
  // true in a condition, so compare its value.
  static std::optional<bool> csv_header_intact(const Haulwright& h, const std::string& object_uri,
                                               const SlingEnv& env) {
    return h._csv_header_intact(object_uri, env);
  }
};

}  // namespace qel::federation::haulwright
