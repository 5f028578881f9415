// `qel retract`'s view of where things landed: what each connection reaches now, and each ledger
// entry set against it, so a drop goes only where the recorded landing went; which names the
// project places at all, from a manifest that is not older than the project.
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include "qel/cli/retract.hpp"
#include "qel/cli/retract_detail.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/utils/manifest_guard.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::retract::detail {

namespace ledger = utils::materialization_ledger;

// With a database named, the answer is looked up by exact name among what the connection attaches,
// and the schema plays no part. Without one, the mapper is asked for the identity of connection
// and schema, and the answer is remembered under that pair. An empty result means the place is not
// known, which standing_of does not treat as a mismatch.
std::optional<std::string> Reach::of(const std::string& connection, const std::string& schema,
                                     const std::optional<std::string>& database) {
  if (database) {
    for (const auto& [name, identity] : attached_of(connection))
      if (name == *database) return identity;
    return std::nullopt;
  }
  const auto key = std::make_pair(connection, schema);
  if (const auto it = known_.find(key); it != known_.end()) return it->second;
  std::optional<std::string> identity;
  if (planned_.mapper) {
    try {
      identity = planned_.mapper->identity(planned_.profile_name.value_or(""), connection, schema);
    } catch (const std::exception& e) {
      // The drop maps the connection again and says why it cannot.
      logger()->debug("where {} reaches is not known: {}", connection, masked(e.what()));
    }
  }
  // Failures are remembered too: an empty identity is stored, so a connection that cannot be
  // mapped is tried and logged once per schema rather than once per entry.
  known_.emplace(key, identity);
  return identity;
}

// Pairs each attached database's name with its identity, worked out on the first call for a
// connection and kept in attached_; the reference returned points into that cache. Outputs whose
// type is not duckdb, in any letter case, get an empty list, as does every connection when there
// is no mapper.
const std::vector<std::pair<std::string, std::string>>& Reach::attached_of(const std::string& connection) {
  if (const auto it = attached_.find(connection); it != attached_.end()) return it->second;
  std::vector<std::pair<std::string, std::string>> found;
  const std::string profile = planned_.profile_name.value_or("");
  if (planned_.mapper &&
      text::ascii_lower(value_text(member(member(planned_.outputs, connection), "type"))) == "duckdb") {
    try {
      for (const auto& [name, file] : planned_.mapper->attachments(profile, connection)) {
        // Caught per database, so one that cannot be mapped is left out while the others are still
        // found. The outer catch covers the listing itself, whose failure leaves the list empty.
        try {
          // Only a database a relation can land in: one attached read_only, or as another type,
          // took nothing of qel's.
          found.emplace_back(name, integration::linkwright::identity_of(
                                       planned_.mapper->map_database_to_sling_url(profile, connection, name)));
        } catch (const std::exception& e) {
          logger()->debug("database {} of {} takes no landing: {}", name, connection, masked(e.what()));
        }
      }
    } catch (const std::exception& e) {
      logger()->debug("what {} attaches is not known: {}", connection, masked(e.what()));
    }
  }
  return attached_.emplace(connection, std::move(found)).first->second;
}

// The reverse of the lookup by name in Reach::of: from a recorded place back to the name it is
// attached under. Places are compared through same_landed_in, as standing_of does, and the first
// match wins.
std::optional<std::string> Reach::attached(const std::string& connection, const std::string& landed_in) {
  for (const auto& [name, identity] : attached_of(connection))
    if (ledger::same_landed_in(identity, landed_in)) return name;
  return std::nullopt;
}

// The one rule for where a drop goes: a named database decides alone, otherwise the schema does.
// The checks before a drop and the settling of left intents resolve through here as well, so they
// ask the same place the drop would reach. Mapping errors pass through to the caller.
integration::linkwright::SlingConnection drop_connection(const integration::linkwright::Linkwright& mapper,
                                                         const std::string& profile, const std::string& connection,
                                                         const std::string& schema,
                                                         const std::optional<std::string>& database) {
  if (database) return mapper.map_database_to_sling_url(profile, connection, *database);
  return mapper.map_schema_to_sling_url(profile, connection, schema);
}

// Compares where the entry says it landed with what its connection reaches now. For an entry
// recorded at A: reaching A gives Here; reaching B with A attached as "old" gives Attached and
// sets the database to "old"; reaching B without A gives Elsewhere. The database is written only
// for Attached, and may be null if the caller does not need it.
Standing standing_of(const Value& entry, Reach& reach, const Value& outputs, std::string* database) {
  const std::string connection = text_of(entry, "connection").value_or("");
  // An entry on a connection the profile does not define is never a drop's: it stays as it was.
  if (!outputs.is_object() || !outputs.contains(connection)) return Standing::Here;
  const auto recorded = ledger::entry_landed_in(entry);
  if (!recorded) return Standing::Unplaced;
  // An entry without a schema is placed by the output's own schema, so that it is compared with
  // where that output lands by default.
  const std::string schema =
      text_of(entry, "schema").value_or(utils::siteprefs::output_schema(member(outputs, connection)));
  const auto now = reach.of(connection, schema);
  // A place that cannot be worked out counts as Here: only a known difference holds an entry back.
  if (!now || ledger::same_landed_in(*now, *recorded)) return Standing::Here;
  // A database the output attaches (where a `database` config put the relation) is one it reaches.
  const auto attached = reach.attached(connection, *recorded);
  if (!attached) return Standing::Elsewhere;
  if (database) *database = *attached;
  return Standing::Attached;
}

// Meant for Elsewhere and Unplaced: any standing other than Elsewhere gets the second wording. The
// alias is shown before the name, so schema mart and alias orders on connection dw read "dw:
// mart.orders", or "dw: orders" without a schema.
std::string left_standing_line(const Value& entry, Standing standing, const std::optional<std::string>& now) {
  const std::string connection = text_of(entry, "connection").value_or("");
  const std::optional<std::string> schema = text_of(entry, "schema");
  const std::string name = text_of(entry, "alias").value_or(text_of(entry, "name").value_or(""));
  const std::string relation = connection + ": " + (schema ? *schema + "." : "") + name;
  const std::string reaches = now ? *now : "a place qel cannot name";
  if (standing == Standing::Elsewhere)
    return "Left standing: " + relation + " landed in " + ledger::entry_landed_in(entry).value_or("") + ", but " +
           connection + " reaches " + reaches + " now";
  return "Left standing: " + relation + " was recorded before qel kept which database a landing went to; select it " +
         "by name to drop it from " + reaches;
}

// Starts from all the names asked for and strikes out those that a node bears as name or alias.
// For a, b, b and a node named x with alias a, what remains is b, once. With no nodes, every name
// remains.
std::set<std::string> unplaced_names(const std::vector<std::string>& names, const Value& nodes) {
  std::set<std::string> unplaced(names.begin(), names.end());
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (const auto name = text_of(it.value(), "name")) unplaced.erase(*name);
    if (const auto alias = text_of(it.value(), "alias")) unplaced.erase(*alias);
  }
  return unplaced;
}

std::string manifest_shown(const std::string& project_dir, const std::optional<std::string>& target_path) {
  return utils::siteprefs::shown_path(
      project_dir, paths::join(utils::siteprefs::dbt_target_path(project_dir, target_path), "manifest.json"));
}

// An empty result means stop, and the reason has already been printed here. Otherwise the flag
// beside the manifest tells whether one was really read. Only the ledger and manifest errors named
// below are turned into messages; other exceptions reach the caller.
std::optional<Manifest> checked_manifest(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                         const std::optional<std::string>& target,
                                         const std::optional<std::string>& target_path,
                                         const std::vector<std::string>& dbt_flags) {
  const std::string path = paths::join(utils::siteprefs::dbt_target_path(project_dir, target_path), "manifest.json");
  const std::string shown = utils::siteprefs::shown_path(project_dir, path);
  if (!paths::exists(path)) {
    std::vector<Value> recorded;
    try {
      recorded = ledger::read_entries(project_dir);
    } catch (const ledger::LedgerError& e) {
      std::cerr << now() << "  Nothing dropped: " << e.what() << std::endl;
      return std::nullopt;
    }
    if (recorded.empty()) {
      std::cout << "No " << shown << " — run `qel compile` (or any qel run) first." << std::endl;
      return std::nullopt;
    }
    // Without a manifest the ledger's entries can still be retracted, so an empty object stands
    // in, and false tells the caller that no project nodes were read.
    return Manifest{Value::object(), false};
  }
  std::vector<std::string> flags = {"--project-dir", project_dir};
  if (profiles_dir) flags.insert(flags.end(), {"--profiles-dir", *profiles_dir});
  if (target && !target->empty()) flags.insert(flags.end(), {"--target", *target});
  if (target_path && !target_path->empty()) flags.insert(flags.end(), {"--target-path", *target_path});
  flags.insert(flags.end(), dbt_flags.begin(), dbt_flags.end());
  std::optional<Value> manifest;
  try {
    // Text still buffered has to come out before anything the next call may write.
    std::cout.flush();
    manifest = utils::manifest_guard::current_manifest(project_dir, flags);
  } catch (const utils::manifest_guard::ManifestBehindError& e) {
    std::cerr << now() << "  Nothing dropped: " << masked(e.what()) << std::endl;
    return std::nullopt;
  }
  // The file's existence was checked earlier, but the guard can still come back with nothing.
  if (!manifest) {
    std::cout << "No " << shown << " — run `qel compile` (or any qel run) first." << std::endl;
    return std::nullopt;
  }
  try {
    utils::manifest_guard::check_manifest(*manifest, shown);
  } catch (const utils::manifest_guard::ManifestVersionError& e) {
    std::cerr << e.what() << std::endl;
    return std::nullopt;
  }
  return Manifest{std::move(*manifest), true};
}

// Tries each place the plan would drop from and reports the first that refuses the login or does
// not answer. An empty result is no proof that all can be reached, since places that could not be
// mapped are skipped.
std::optional<std::string> refused_login_line(const Plan& planned) {
  if (!planned.mapper) return std::nullopt;
  std::set<std::tuple<std::string, std::string, std::optional<std::string>>> asked;
  for (const auto& row : planned.rows) {
    // Rows sharing connection, schema and database are tried once: rows in dw/mart, dw/mart and
    // dw/stage make two tries. The database belongs in the key because it changes where the row
    // leads.
    if (!asked.emplace(row.connection, row.schema, row.database).second) continue;
    std::string url;
    try {
      url =
          drop_connection(*planned.mapper, planned.profile_name.value_or(""), row.connection, row.schema, row.database)
              .url;
    } catch (const std::exception& e) {
      logger()->debug("the login of {} not tried: {}", row.connection, masked(e.what()));
      continue;  // the drop maps it again and says why it cannot
    }
    if (const auto refused = federation::haulwright::refused_login(url))
      return "the server of output '" + row.connection + "' refused the login: " + *refused;
    if (const auto at = federation::haulwright::not_answering(url))
      return "the server of output '" + row.connection + "' does not answer at " + *at;
  }
  return std::nullopt;
}

std::string rebuilt_since_line(const DropPlanRow& row) {
  return row.connection + ": " + (row.database ? *row.database + "." : "") + row.schema + "." +
         row.relation.value_or("None") + " — rebuilt since by another project: kept";
}

// Takes out of the plan the rows whose relation now has another identity than the one held, and
// returns a line for each. A row that cannot be asked about stays planned.
std::vector<std::string> keep_rebuilt_since(Plan& planned) {
  std::vector<std::string> lines;
  if (!planned.mapper) return lines;
  // The rows to ask about, by the connection their drops go to: one session each.
  std::map<std::string, std::vector<std::size_t>> by_url;
  for (std::size_t k = 0; k < planned.rows.size(); ++k) {
    const DropPlanRow& row = planned.rows[k];
    // Without a held identity there is nothing to compare, and without a relation nothing to look
    // up; such rows stay in the plan.
    if (!row.held || !row.relation) continue;
    try {
      by_url[drop_connection(*planned.mapper, planned.profile_name.value_or(""), row.connection, row.schema,
                             row.database)
                 .url]
          .push_back(k);
    } catch (const std::exception& e) {
      logger()->debug("{} not asked what stands: {}", row.connection, masked(e.what()));
    }
  }
  std::set<std::size_t> kept;
  for (const auto& [url, rows] : by_url) {
    std::vector<std::pair<std::string, std::string>> relations;
    for (const std::size_t k : rows) relations.emplace_back(planned.rows[k].schema, *planned.rows[k].relation);
    try {
      // Answers are matched by position: with rows 0 and 3 under one URL, now[1] speaks for
      // planned row 3. Where no identity comes back, the row is not kept from the drop.
      const auto now = metadata::landed::held_identities(url, relations);
      for (std::size_t j = 0; j < rows.size(); ++j)
        if (now[j] && *now[j] != *planned.rows[rows[j]].held) kept.insert(rows[j]);
    } catch (const std::exception& e) {
      logger()->debug("what stands not asked: {}", masked(e.what()));
    }
  }
  // The kept set holds positions in planned.rows, which erasing in place would shift, so the
  // remaining rows are copied in order and swapped in at the end. With 1 kept out of 0, 1 and 2,
  // rows 0 and 2 stay planned.
  std::vector<DropPlanRow> rest;
  for (std::size_t k = 0; k < planned.rows.size(); ++k) {
    if (kept.count(k)) {
      lines.push_back(rebuilt_since_line(planned.rows[k]));
    } else {
      rest.push_back(planned.rows[k]);
    }
  }
  planned.rows = std::move(rest);
  return lines;
}

}  // namespace qel::cli::retract::detail
