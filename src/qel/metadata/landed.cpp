#include "qel/metadata/landed.hpp"

#include "qel/federation/dialects.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/metadata/store.hpp"

namespace qel::metadata::landed {

Value record_and_verify(const std::string& project_dir, const federation::haulwright::Haulwright& layer,
                        const std::string& target_url, const Landing& landing, std::optional<long long> loaded_rows) {
  store::MetadataStore store(project_dir);
  return record_and_verify(store, layer, target_url, landing, loaded_rows);
}

Value record_and_verify(store::MetadataStore& store, const federation::haulwright::Haulwright&,
                        const std::string& target_url, const Landing& landing, std::optional<long long> loaded_rows) {
  using federation::haulwright::Haulwright;
  store::LandedRecord rec = landing;
  rec.verified = false;
  rec.verified_rows.reset();

  if (auto db = Haulwright::file_database_of(target_url)) {
    std::string qualified = landing.relation;
    if (db->kind == "sqlite") {
      qualified = "main." + qualified;
    } else if (landing.schema && !landing.schema->empty()) {
      qualified = *landing.schema + "." + qualified;
    }
    // Quoted part by part, so a relation name never changes what the count statement does.
    auto quoted = federation::dialects::quote_relation(db->kind, qualified);
    if (quoted && landing.relation.find('.') == std::string::npos && loaded_rows) {
      rec.verified = true;
      rec.verified_rows = *loaded_rows;
    } else if (quoted && landing.relation.find('.') == std::string::npos) {
      auto counted = Haulwright::query_file_db_native(target_url, "select count(*) as n from " + *quoted);
      if (counted && counted->ok && counted->rows.is_array() && !counted->rows.empty()) {
        const Value& n = counted->rows[0]["n"];
        rec.verified = true;
        if (n.is_number_integer()) rec.verified_rows = n.get<long long>();
      }
    }
  }
  store.record_landed(rec);
  Value out = Value::object();
  out["connection"] = rec.connection;
  out["relation"] = rec.relation;
  out["verified"] = rec.verified;
  out["verified_rows"] = rec.verified_rows ? Value(*rec.verified_rows) : Value(nullptr);
  return out;
}

}  // namespace qel::metadata::landed
