// The records of `qel retract`'s drops as each commits: the intent written before a drop, the
// ledger's and the store's removals after it, and the settling of what an interrupted run left.
#include <exception>
#include <functional>
#include <iostream>
#include <optional>

#include "qel/cli/retract.hpp"
#include "qel/cli/retract_detail.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/staging.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/landed.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::retract {

namespace ledger = utils::materialization_ledger;
namespace intents = utils::intents;

namespace {

// The intents' kind.
constexpr const char* DROP = "drop";

Value removal_value(const ledger::Removal& r) {
  return Value{{"connection", r.connection},
               {"schema", r.schema ? Value(*r.schema) : Value()},
               {"name", r.name},
               {"mark", r.mark ? Value(*r.mark) : Value()},
               {"landed_in", r.landed_in ? Value(*r.landed_in) : Value()}};
}

std::vector<metadata::store::LandedRemoval> store_removals(const std::vector<ledger::Removal>& removals) {
  std::vector<metadata::store::LandedRemoval> out;
  for (const auto& r : removals) out.push_back({r.connection, r.schema, r.name, r.mark, r.landed_in});
  return out;
}

// One line of DuckDB's or the engine's words.
std::string first_line(std::string why) {
  if (const auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
  return detail::masked(why);
}

}  // namespace

namespace detail {

Value drop_intent(const DropPlanRow& row, const std::string& relation, const std::string& type,
                  const std::string& connection_url, const std::vector<ledger::Removal>& removals) {
  Value rs = Value::array();
  for (const auto& r : removals) rs.push_back(removal_value(r));
  const bool object = NON_SQL_TYPES.count(type) > 0;
  return Value{{"state", "dropping"},
               {"connection", row.connection},
               {"schema", object ? Value() : Value(row.schema)},
               {"database", row.database ? Value(*row.database) : Value()},
               {"relation", relation},
               {"node_name", row.node_name ? Value(*row.node_name) : Value()},
               {"engine", type},
               {"relation_kind", row.kind ? Value(*row.kind) : Value()},
               {"fingerprint", federation::staging::connection_fingerprint(connection_url)},
               {"removals", std::move(rs)}};
}

std::vector<ledger::Removal> intent_removals(const Value& intent) {
  std::vector<ledger::Removal> out;
  const Value& rs = member(intent, "removals");
  if (!rs.is_array()) return out;
  for (const auto& r : rs) {
    if (!r.is_object()) continue;
    ledger::Removal removal{value_text(member(r, "connection")), text_of(r, "schema"), value_text(member(r, "name"))};
    if (const Value& m = member(r, "mark"); m.is_number_integer()) removal.mark = m.get<long long>();
    removal.landed_in = text_of(r, "landed_in");
    // Without a mark a removal would take landings made after the drop too.
    if (!removal.connection.empty() && !removal.name.empty() && removal.mark) out.push_back(std::move(removal));
  }
  return out;
}

DropRecord::DropRecord(const std::string& project_dir, const Value& what)
    : project_dir_(project_dir),
      path_(intents::begin(project_dir, DROP, what)),
      unwinding_(std::uncaught_exceptions()) {}

DropRecord::~DropRecord() {
  if (settled_) return;
  // Cut short by the drain or an error, the drop may have committed: the next run asks.
  if (utils::interrupt::draining() || std::uncaught_exceptions() > unwinding_) return;
  try {
    intents::complete(path_);
  } catch (const std::exception& e) {
    // A destructor: the intent stays, and the next run finds the relation standing.
    logger()->debug("{}", e.what());
  }
}

bool DropRecord::dropped(const std::vector<ledger::Removal>& removals, Drops& d, const std::string& shown) {
  settled_ = true;
  try {
    d.removed += ledger::remove_many(project_dir_, removals);
  } catch (const ledger::LedgerError& e) {
    // The intent stays, saying the drop committed: the next run takes the entries and the store's
    // records off without asking the warehouse (which a server's engine may not answer from here).
    d.unrecorded.push_back(shown + " (" + e.what() + ")");
    try {
      intents::update(path_, Value{{"state", "dropped"}});
    } catch (const std::exception& u) {
      // Still "dropping": the next run asks the warehouse instead.
      logger()->debug("{}", u.what());
    }
    return false;
  }
  // Should the run end before the store's records follow, the next run need not ask the warehouse.
  try {
    intents::update(path_, Value{{"state", "dropped"}});
  } catch (const std::exception& e) {
    logger()->debug("{}", e.what());
  }
  d.owed.push_back({path_, removals});
  return true;
}

std::optional<std::string> take_off_store(metadata::store::MetadataStore& store, Drops& d) {
  if (d.owed.empty()) return std::nullopt;
  std::vector<ledger::Removal> all;
  for (const auto& o : d.owed) all.insert(all.end(), o.removals.begin(), o.removals.end());
  try {
    store.remove_landed(store_removals(all));
  } catch (const std::exception& e) {
    logger()->debug("the store's records of {} drop(s) wait: {}", d.owed.size(), first_line(e.what()));
    return first_line(e.what());
  }
  for (const auto& o : d.owed) {
    if (o.intent.empty()) continue;
    try {
      intents::complete(o.intent);
    } catch (const std::exception& e) {
      // The next run finds the relation gone and its records already off.
      logger()->debug("{}", e.what());
    }
  }
  d.owed.clear();
  return std::nullopt;
}

}  // namespace detail

// ------------------------------------------------------------------------------------ settling

namespace {

// What the settling of the drops a run left behind needs of the project's profile, read once.
struct Profile {
  Profile(std::string project, std::optional<std::string> profiles)
      : project_dir(std::move(project)), profiles_dir(std::move(profiles)) {}

  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::optional<integration::linkwright::Linkwright> mapper;
  std::string profile;
  std::string failure;  // why the profile could not be read

  const integration::linkwright::Linkwright* get() {
    if (mapper || !failure.empty()) return mapper ? &*mapper : nullptr;
    try {
      mapper.emplace(paths::dirname(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir)));
      profile = detail::text_of(utils::siteprefs::read_siteprefs(project_dir), "profile").value_or("");
    } catch (const std::exception& e) {
      failure = first_line(e.what());
    }
    return mapper ? &*mapper : nullptr;
  }
};

// Whether the warehouse still holds what the intent's drop was to take: true, false, or none with
// why it could not be asked.
std::optional<bool> standing(const Value& intent, Profile& profile,
                             const std::function<const federation::haulwright::Haulwright*()>& tool, std::string& why) {
  const auto* mapper = profile.get();
  if (!mapper) {
    why = "the profile cannot be read: " + profile.failure;
    return std::nullopt;
  }
  const std::string connection = value_text(member(intent, "connection"));
  const std::optional<std::string> schema = detail::text_of(intent, "schema");
  // A drop in a database the output attaches went to that file, and is asked of it.
  integration::linkwright::SlingConnection conn;
  try {
    conn = detail::drop_connection(*mapper, profile.profile, connection, schema.value_or(""),
                                   detail::text_of(intent, "database"));
  } catch (const std::exception& e) {
    why = "its connection '" + connection + "' cannot be resolved: " + first_line(e.what());
    return std::nullopt;
  }
  if (federation::staging::connection_fingerprint(conn.url) != value_text(member(intent, "fingerprint"))) {
    why = "its connection '" + connection + "' now leads to another place than the drop's";
    return std::nullopt;
  }
  if (NON_SQL_TYPES.count(value_text(member(intent, "engine")))) {
    why = "an object is not looked for on its store";
    return std::nullopt;
  }
  const metadata::landed::Presence seen = metadata::landed::look_on_target(
      conn.url, schema, value_text(member(intent, "relation")), tool(), profile.project_dir);
  if (!seen.present) why = seen.why.empty() ? "its engine cannot be asked from here" : first_line(seen.why);
  return seen.present;
}

}  // namespace

void settle_left_drops(const std::string& project_dir, const std::optional<std::string>& profiles_dir) {
  const std::vector<intents::Left> left = intents::left_behind(project_dir, DROP);
  if (left.empty()) return;
  Profile profile(project_dir, profiles_dir);
  metadata::store::MetadataStore store(project_dir);
  // Another run holds the store: the intent waits for a later run rather than this one waiting.
  store.set_lock_wait(std::chrono::milliseconds(0));
  // A server is asked through the transfer tool, as the drop reached it; found once, when needed.
  std::optional<federation::haulwright::Haulwright> layer;
  bool layer_tried = false;
  const std::function<const federation::haulwright::Haulwright*()> tool = [&]() {
    if (!layer_tried) {
      layer_tried = true;
      try {
        layer.emplace();
      } catch (const std::exception& e) {
        detail::logger()->debug("the transfer tool cannot be asked: {}", e.what());
      }
    }
    return layer ? &*layer : nullptr;
  };
  std::vector<std::string> settled, unsettled;
  for (const auto& [path, intent] : left) {
    std::string shown = value_text(member(intent, "connection")) + ".";
    for (const char* part : {"database", "schema"})
      if (const auto text = detail::text_of(intent, part)) shown += *text + ".";
    shown += value_text(member(intent, "relation"));
    const std::vector<ledger::Removal> removals = detail::intent_removals(intent);
    bool took = member(intent, "state") == "dropped";
    if (!took) {
      std::string why;
      const std::optional<bool> stands = standing(intent, profile, tool, why);
      if (!stands) {
        unsettled.push_back(shown + " (" + why + ")");
        continue;
      }
      took = !*stands;
    }
    try {
      if (took) {
        ledger::remove_many(project_dir, removals);
        store.remove_landed(store_removals(removals));
        settled.push_back(shown);
      }
      intents::complete(path);
    } catch (const std::exception& e) {
      unsettled.push_back(shown + " (" + first_line(e.what()) + ")");
    }
  }
  if (!settled.empty())
    std::cerr << "qel: a retract that ended before its records had dropped " << text::join(settled, ", ")
              << ": the materialization ledger and the metadata store no longer record "
              << (settled.size() == 1 ? "it" : "them") << "\n";
  if (!unsettled.empty())
    std::cerr << "qel: warning: a retract that ended before its records may have dropped "
              << text::join(unsettled, ", ") << "; the materialization ledger and the metadata store still record "
              << (unsettled.size() == 1 ? "it" : "them") << " until a later run can tell\n";
}

}  // namespace qel::cli::retract
