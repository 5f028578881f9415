/*
 * Runs the vetmark repairs on real files in temporary folders and checks the reported line, the
 * rewritten text and the backups left beside it. The tests climb from the pure text rewriter,
 * through the repairs that handle one file, to run_fix, which applies the records of a diagnosis
 * that is either handed in or worked out by its own checkup. The lanes of fix_defederate are
 * shared state, so the stub that replaces them puts the old ones back. Backups pile up in a
 * folder, so tests that loop over cases in one folder clear them before each round.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qel/cli/vetmark.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "support/testing.hpp"

using namespace qel::cli::vetmark;
using namespace qel::cli::vetmark::detail;
using qel::Value;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// The backups written beside `path`, oldest name first.
std::vector<std::string> backups_of(const std::string& path) {
  // Matched against what follows the file's own name, so for m.sql both m.sql.20240101-120000.bak
  // and m.sql.20240101-120000-1.bak count. The live file leaves an empty remainder and does not
  // match.
  static const qel::Regex stamp(R"re(\.[0-9]{8}-[0-9]{6}(-[0-9]+)?\.bak)re");
  std::vector<std::string> out;
  const std::string base = qel::paths::basename(path);
  for (const auto& e : std::filesystem::directory_iterator(qel::paths::dirname(path))) {
    const std::string name = e.path().filename();
    if (name.rfind(base, 0) == 0 && stamp.fullmatch(name.substr(base.size()))) out.push_back(e.path());
  }
  // A directory iterator gives entries in no fixed order. The stamp has fixed-width digits, so
  // sorting the names also sorts by time down to the second.
  std::sort(out.begin(), out.end());
  return out;
}

// Whole nanoseconds, so a rewrite within the same second can still show up. The struct starts
// zeroed, so a stat that fails yields 0 instead of garbage.
long long mtime_ns(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The lanes of fix_defederate replaced for one test, and how often each was asked.
struct StubLanes {
  // Member initialisers run before the constructor body, so this copy holds the real lanes before
  // either is replaced. Moving the copy into the body after the assignments would make the
  // destructor restore the stubs.
  DefederateLanes saved = defederate_lanes();
  int checks = 0, flips = 0;
  std::optional<std::string> flip_root;
  StubLanes(bool valid, std::optional<std::string> translation) {
    // The lambda captures this to count its calls, so the lane may only be used while the
    // StubLanes object lives. Each test therefore keeps it as a local in its own block.
    defederate_lanes().valid_in_dialect = [this, valid](const std::string&, const std::string& from,
                                                        const std::string&) {
      ++checks;
      // An EXPECT, not an ASSERT, because ASSERT returns without a value and this lambda must
      // return a bool.
      EXPECT_EQ(from, "duckdb");
      return valid;
    };
    defederate_lanes().agentic_flip_sql = [this, translation](const std::string&, const std::string&,
                                                              const std::string&,
                                                              const std::optional<std::string>& root) {
      ++flips;
      flip_root = root;
      // An empty translation stands for a lane without an answer; the last field is the reason,
      // which fix_defederate is expected to repeat in parentheses in its report.
      return qel::cli::flip_ai::FlipResult{translation, Value(), "no model answered"};
    };
  }
  // Runs at the end of the enclosing block, even when a failed ASSERT leaves the test early, so
  // later tests get the lanes that were there before.
  ~StubLanes() { defederate_lanes() = saved; }
};

}  // namespace

// ---------------------------------------------------------------- the rewriter

TEST(VetmarkRewriter, SetMaterializationTable) {
  // One input, the materialization asked for and the expected text.
  struct Case {
    const char* sql;
    const char* mat;
    const char* want;  // nullptr: nothing to change
  };
  // The cases fix what has to survive the edit: quote style, spacing around the equals sign and
  // other arguments. Without a config block one is put on top, followed by a blank line; a block
  // lacking the key gets it as first argument. Only the first of two blocks changes, and the word
  // materialized inside a tag string is not taken for the key. In a conditional both branch
  // literals change while 'mysql5' stays.
  const Case cases[] = {
      {"select 1", "f_table", "{{ config(materialized='f_table') }}\n\nselect 1"},
      {"{{ config() }}", "view", "{{ config(materialized='view') }}"},
      {"{{config(tags=['a'])}}\nselect 1", "view", "{{ config(materialized='view', tags=['a']) }}\nselect 1"},
      {"{{ config(materialized=\"view\", target='pg') }}", "f_table",
       "{{ config(materialized=\"f_table\", target='pg') }}"},
      {"{{ config(materialized = 'view' , tags=['x']) }}", "f_table",
       "{{ config(materialized = 'f_table' , tags=['x']) }}"},
      {"{{ config(materialized='f_tabel') }}", "f_table", "{{ config(materialized='f_table') }}"},
      {"{{ config(materialized='f_table') }}", "f_table", nullptr},
      {"{{ config(materialized=var('mat', 'view')) }}", "f_table", "{{ config(materialized=var('mat', 'f_table')) }}"},
      {"{{ config(materialized='view') }}\n{{ config(materialized='view') }}", "table",
       "{{ config(materialized='table') }}\n{{ config(materialized='view') }}"},
      {"{{ config(tags=['materialized=x'], materialized='view') }}", "f_table",
       "{{ config(tags=['materialized=x'], materialized='f_table') }}"},
      {"{{ config(materialized=('view' if target.type == 'mysql5' else 'ephemeral')) }}", "f_table",
       "{{ config(materialized=('f_table' if target.type == 'mysql5' else 'f_table')) }}"},
  };
  for (const auto& c : cases) {
    const auto got = set_materialization(c.sql, c.mat);
    if (c.want) {
      // The placeholder makes an unexpected empty result print as a readable mismatch instead of
      // throwing on access.
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.sql;
    } else {
      EXPECT_FALSE(got) << c.sql;
    }
  }
  // The second member counts replaced literals: 'view' and 'ephemeral' make 2, and 'mysql5' is
  // left out since it is no materialization.
  EXPECT_EQ(substitute_materializations("('view' if x == 'mysql5' else 'ephemeral')", "f_table").second, 2);
  // The span is a half-open pair of offsets around the value. Here it runs from 25 to 32, so it
  // takes in the space after the closing quote and stops at the comma.
  const auto span = materialized_span("{{ config(materialized = 'view' , tags=['x']) }}");
  ASSERT_TRUE(span);
  EXPECT_EQ(
      std::string("{{ config(materialized = 'view' , tags=['x']) }}").substr(span->first, span->second - span->first),
      "'view' ");
  // A double equals sign is a comparison, not a keyword argument, so there is no value to point
  // at.
  EXPECT_FALSE(materialized_span("{{ config(materialized == 'view') }}"));
}

// Refusal is an exception, while an empty result means the value is already right. The first value
// has a hyphen and so is not a plain word; the second holds only the name of a variable, and
// replacing 'm' would make the model look up a different one.
TEST(VetmarkRewriter, RefusesAValueWithNoLiteral) {
  for (const char* sql : {"{{ config(materialized='f-table') }}", "{{ config(materialized=var('m')) }}"}) {
    try {
      set_materialization(sql, "f_table");
      // Reached only if nothing was thrown. FAIL returns from the test, so the other input is then
      // not tried.
      FAIL() << sql;
    } catch (const ComputedMaterializationError& e) {
      EXPECT_STREQ(e.what(),
                   "its materialization is computed at render time from a value QEL cannot see, "
                   "and carries no materialization literal to substitute, so there is nothing to "
                   "turn into 'f_table'");
    }
  }
}

// ---------------------------------------------------------------- model-file repairs

TEST(VetmarkRepairs, TargetOnStandard) {
  TempDir tmp;
  const std::string path = tmp / "models/m.sql";
  struct Case {
    const char* before;
    const char* mode;
    const char* line;
    const char* after;  // nullptr: untouched
  };
  // The mode picks the repair: federate changes the materialization and keeps the target, drop
  // removes the target argument along with its comma, wherever it stands and whatever its case. A
  // target given by var('t') has no literal to remove, so that file stays as it is. The first case
  // also shows CRLF line ends coming out as LF.
  const Case cases[] = {
      {"{{ config(materialized='table', target='pg') }}\r\nselect 1\r\n", "federate",
       "federated: materialized='f_table', target kept",
       "{{ config(materialized='f_table', target='pg') }}\nselect 1\n"},
      {"{{ config(materialized='f_table', target='pg') }}", "federate", "already f_table — nothing to do", nullptr},
      {"{{ config(materialized=var('m'), target='pg') }}", "federate",
       "left as written — its materialization is computed at render time from a value QEL cannot "
       "see, and carries no materialization literal to substitute, so there is nothing to turn "
       "into 'f_table'",
       nullptr},
      {"{{ config(materialized='table', target='pg') }}", "drop", "target= dropped — runs on the default target",
       "{{ config(materialized='table') }}"},
      {"{{ config(target = 'pg' , materialized='table') }}", "drop", "target= dropped — runs on the default target",
       "{{ config(materialized='table') }}"},
      {"{{ config(target = \"pg\" , materialized='table') }}", "drop", "target= dropped — runs on the default target",
       "{{ config(materialized='table') }}"},
      {"{{ config(target='pg') }}", "drop", "target= dropped — runs on the default target", "{{ config() }}"},
      {"{{ config(TARGET='pg', materialized='table') }}", "drop", "target= dropped — runs on the default target",
       "{{ config(materialized='table') }}"},
      {"{{ config(target=var('t')) }}", "drop", "no target= found — nothing to drop", nullptr},
      {"select 1", "drop", "no config block — nothing to drop", nullptr},
  };
  for (const auto& c : cases) {
    // Clears the backups of the round before, otherwise the count of one below would fail from the
    // second rewritten case on. The next write has to bring the folder back.
    std::filesystem::remove_all(tmp / "models");
    write_file(path, c.before);
    // Taken after the write and before the repair, so a difference later can only come from the
    // repair itself.
    const long long before = mtime_ns(path);
    EXPECT_EQ(fix_target_on_standard(path, c.mode), c.line) << c.before;
    const auto baks = backups_of(path);
    if (c.after) {
      EXPECT_EQ(read_file(path), c.after) << c.before;
      ASSERT_EQ(baks.size(), 1u) << c.before;
      // The backup is compared with line ends normalised, because the first case is written with
      // CRLF.
      EXPECT_EQ(read_file(baks[0]), qel::text::universal_newlines(c.before));
    } else {
      EXPECT_EQ(read_file(path), c.before);
      // Equal text alone would also pass if the file were rewritten with the same bytes; the
      // unchanged time shows that no write took place.
      EXPECT_EQ(mtime_ns(path), before);
      EXPECT_TRUE(baks.empty()) << c.before;
    }
  }
  // The file exists and is readable here, so the exception must come from the mode and not from
  // the path.
  write_file(path, "select 1");
  try {
    fix_target_on_standard(path, "move");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown mode 'move'");
  }
  // A file that cannot be read raises an error instead of returning a report line, unlike a file
  // with nothing to repair.
  EXPECT_THROW(fix_target_on_standard(tmp / "missing.sql", "drop"), qel::files::FileError);
}

// The first call comes before the file is written, so it shows that the requested name is checked
// before the path is read. The check is case-sensitive: F_TABLE is refused although f_table is
// legal.
TEST(VetmarkRepairs, BadMaterialization) {
  TempDir tmp;
  const std::string path = tmp / "m.sql";
  try {
    fix_bad_materialization(path, "F_TABLE");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "'F_TABLE' is not a QEL materialization");
  }
  write_file(path, "{{ config(materialized='banana') }}");
  // Any plain word standing alone as the value can be replaced, even 'banana', which is no legal
  // name.
  EXPECT_EQ(fix_bad_materialization(path, "table"), "materialized='table'");
  EXPECT_EQ(read_file(path), "{{ config(materialized='table') }}");
  EXPECT_EQ(fix_bad_materialization(path, "table"), "already 'table' — nothing to do");
  // Two calls but one backup: the second found the value already right and left the file alone.
  EXPECT_EQ(backups_of(path).size(), 1u);
  write_file(path, "{{ config(materialized=var('m')) }}");
  // Compares only the start of the line, as the full wording is checked in the tests above.
  EXPECT_EQ(fix_bad_materialization(path, "table").rfind("left as written — its materialization", 0), 0u);
}

TEST(VetmarkRepairs, DefederateWithStubbedLanes) {
  TempDir tmp;
  const std::string path = tmp / "p/models/m.sql";
  // This file marks p as the project, and the repair is expected to find it from the model's path
  // two folders below.
  write_file(tmp / "p/dbt_project.yml", "name: p\n");
  const std::string sql = "{{ config(materialized='f_table') }}\nselect 1";
  {
    // Each block writes the federated model afresh, since a successful repair in the block before
    // has already turned it into a standard one.
    write_file(path, sql);
    StubLanes lanes(true, std::nullopt);
    EXPECT_EQ(fix_defederate(path, "table", "postgres"),
              "standard 'table' now — SQL in postgres, builds in-place, zero data movement");
    // SQL that is already valid in the warehouse's dialect must not reach the AI lane.
    EXPECT_EQ(lanes.flips, 0);
    EXPECT_EQ(read_file(path), "{{ config(materialized='table') }}\nselect 1");
  }
  {
    write_file(path, sql);
    StubLanes lanes(false, std::nullopt);
    EXPECT_EQ(fix_defederate(path, "table", "snowflake"),
              "kept federated — its DuckDB SQL needs translating to snowflake and the AI lane gave "
              "no validated answer (no model answered)");
    // Without a translation the file keeps its old text, materialization included. Changing only
    // the materialization would leave DuckDB SQL to run on snowflake.
    EXPECT_EQ(read_file(path), sql);
    EXPECT_EQ(lanes.flip_root.value_or(""), qel::paths::abspath(tmp / "p"));
  }
  {
    write_file(path, sql);
    // The translated text still says f_table, while the file must end up with table, so the
    // materialization has to be set on the translation and not only on the old text.
    StubLanes lanes(false, std::string("{{ config(materialized='f_table') }}\nSELECT 1 FROM dual"));
    EXPECT_EQ(fix_defederate(path, "table", "oracle").rfind("standard 'table' now", 0), 0u);
    EXPECT_EQ(read_file(path), "{{ config(materialized='table') }}\nSELECT 1 FROM dual");
  }
  {
    // Outside any project: the lane gets no project folder.
    write_file(tmp / "loose/m.sql", sql);
    StubLanes lanes(false, std::nullopt);
    fix_defederate(tmp / "loose/m.sql", "table", "postgres");
    EXPECT_EQ(lanes.flips, 1);
    // On a machine with a project file at the filesystem root the upward search could end there,
    // so the empty root is only expected when that file is absent.
    if (!qel::paths::exists("/dbt_project.yml")) {
      EXPECT_FALSE(lanes.flip_root);
    }
  }
  // The unconfigured lane names its reason.
  write_file(path, sql);
  // The stubs of the blocks above are gone by now, so the answer comes from the regular lanes.
  EXPECT_EQ(fix_defederate(path, "table", "postgres"),
            "kept federated — its DuckDB SQL needs translating to postgres and the AI lane gave no "
            "validated answer (AI lane not configured)");
}

// ---------------------------------------------------------------- missing connection

TEST(VetmarkRepairs, MissingConnectionInserts) {
  TempDir tmp;
  const std::string path = tmp / "sources.yml";
  struct Case {
    const char* before;
    const char* source;
    const char* conn;
    const char* line;
    const char* after;  // nullptr: untouched
  };
  // The new lines go right under the source's name line, indented to match its keys, and existing
  // config or meta blocks are extended instead of repeated. A table called raw under another
  // source is no match, nor is raw_extra. Where the edit would not give valid YAML, as with a tab
  // indent or a config in braces, the file is left alone. The connections yes and a: b get quotes,
  // because bare they would read as a boolean and as a mapping.
  const Case cases[] = {
      {"sources:\n  - name: raw\n    tables:\n      - name: t\n", "raw", "pg", "config.meta.connection: pg added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: pg\n    tables:\n      - name: t\n"},
      {"sources:\n\t- name: raw\n", "raw", "pg", "insertion would break the yml — fix by hand", nullptr},
      {"sources:\n  - name: 'raw'  # landing\n    tables: [{name: t}]\n", "raw", "pg",
       "config.meta.connection: pg added",
       "sources:\n  - name: 'raw'  # landing\n    config:\n      meta:\n        connection: pg\n    tables: [{name: "
       "t}]\n"},
      {"sources:\n  - name: raw", "raw", "wh", "config.meta.connection: wh added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: wh\n"},
      {"sources:\n  - name: other\n    tables:\n      - name: raw\n  - name: raw\n", "raw", "pg",
       "config.meta.connection: pg added",
       "sources:\n  - name: other\n    tables:\n      - name: raw\n  - name: raw\n    config:\n      meta:\n        "
       "connection: pg\n"},
      {"sources:\n  - name: raw\n    config:\n      tags: [a]\n", "raw", "pg", "config.meta.connection: pg added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: pg\n      tags: [a]\n"},
      {"sources:\n  - name: raw\n    config:\n      meta:\n        owner: me\n", "raw", "pg",
       "config.meta.connection: pg added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: pg\n        owner: me\n"},
      {"sources:\n  - name: raw\n    config: {tags: [a]}\n", "raw", "pg", "insertion would break the yml — fix by hand",
       nullptr},
      {"sources:\n  - name: raw\n", "raw", "yes", "config.meta.connection: yes added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: \"yes\"\n"},
      {"sources:\n  - name: raw\n", "raw", "a: b", "config.meta.connection: a: b added",
       "sources:\n  - name: raw\n    config:\n      meta:\n        connection: \"a: b\"\n"},
      {"sources:\n  - name: raw_extra\n  -name: raw\n", "raw", "pg", "", nullptr},
      {"sources: [unclosed\n  - name: raw\n", "raw", "pg", "insertion would break the yml — fix by hand", nullptr},
  };
  for (const auto& c : cases) {
    // All cases share one path, so backups of earlier cases would spoil both the count of one and
    // the check for none.
    for (const auto& b : backups_of(path)) std::filesystem::remove(b);
    write_file(path, c.before);
    // An empty line in the table stands for the not-found message, which contains the temporary
    // path and so can only be built at run time.
    const std::string want_line = *c.line ? c.line : "source '" + std::string(c.source) + "' not found in " + path;
    EXPECT_EQ(fix_missing_connection(path, c.source, c.conn), want_line) << c.before;
    if (c.after) {
      EXPECT_EQ(read_file(path), c.after) << c.before;
      EXPECT_EQ(backups_of(path).size(), 1u);
      // Parsing the result checks the meaning as well as the text: an unquoted yes would come back
      // as a boolean and not equal the string.
      const Value doc = qel::load_yaml(read_file(path));
      bool named = false;
      for (const auto& s : doc["sources"]) {
        // Other sources in the file may have no config, so that is tested before going deeper.
        if (s["name"] == c.source && s.contains("config")) named = s["config"]["meta"]["connection"] == c.conn;
      }
      EXPECT_TRUE(named) << c.before;
    } else {
      EXPECT_EQ(read_file(path), c.before);
      EXPECT_TRUE(backups_of(path).empty()) << c.before;
    }
  }
}

// Three repairs in a row will usually fall within one second and get the same time stamp, so their
// backup names need something more to stay apart.
TEST(VetmarkRepairs, BackupsNeverOverwriteEachOther) {
  TempDir tmp;
  const std::string path = tmp / "m.sql";
  write_file(path, "{{ config(materialized='view') }}");
  fix_bad_materialization(path, "table");
  fix_bad_materialization(path, "f_table");
  fix_bad_materialization(path, "view");
  const auto baks = backups_of(path);
  ASSERT_EQ(baks.size(), 3u);
  // A set drops duplicates, so three entries mean that each state, view, then table, then f_table,
  // was kept in a backup of its own.
  std::set<std::string> texts;
  for (const auto& b : baks) texts.insert(read_file(b));
  EXPECT_EQ(texts.size(), 3u);
}

// ---------------------------------------------------------------- run_fix

namespace {

// Builds one repair as a diagnosis lists it. The role defaults to null, which marks a repair that
// leaves the model's role unchanged.
Value record(const std::string& model, const std::string& path, const std::string& fix_to, const std::string& kind,
             Value role = nullptr) {
  Value r = Value::object();
  r["model"] = model;
  r["path"] = path;
  r["fix_to"] = fix_to;
  r["fix_kind"] = kind;
  r["role_changed"] = role;
  return r;
}

// A minimal diagnosis to hand to run_fix, so a test can choose the repairs without a project that
// would lead to them.
Value diagnosis_with(const Value& fixes) {
  Value d = Value::object();
  d["default_target"] = "dev";
  d["phase"] = "standalone";
  d["results"] = Value::array();
  d["fixes"] = fixes;
  d["wrote"] = false;
  return d;
}

}  // namespace

TEST(VetmarkRunFix, PhasesDecideWhatIsWritten) {
  struct Case {
    const char* phase;
    bool dry;
    std::vector<std::string> applied;
  };
  // Before a run only the parsability repair is applied; the other kinds wait for after or
  // standalone. A dry run lists the same files as a real one.
  const Case cases[] = {
      {"before", false, {"a.sql"}},
      {"after", false, {"a.sql", "b.sql", "c.sql", "qel_project.yml"}},
      {"standalone", false, {"a.sql", "b.sql", "c.sql", "qel_project.yml"}},
      {"standalone", true, {"a.sql", "b.sql", "c.sql", "qel_project.yml"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string d = tmp.path();
    write_file(d + "/a.sql", "{{ config(materialized='f_tabel') }}");
    write_file(d + "/b.sql", "{{ config(materialized='view') }}");
    write_file(d + "/c.sql", "select * from {{ source('raw', 'o') }}");
    // Its materialization has no literal to replace, so it must land in refused_computed and stay
    // out of applied.
    write_file(d + "/z.sql", "{{ config(materialized=var('m')) }}");
    write_file(d + "/qel_project.yml", "suite_port: 1\n\n\n");
    // A source-to-ref repair also needs the source and table pair, to know which source() call to
    // replace.
    Value srt = record("c.sql", d + "/c.sql", "ref('o')", "source-to-ref");
    srt["source"] = Value::array({"raw", "o"});
    // The last record has an unknown kind and points to a file that does not exist; it must be
    // passed over without an error.
    const Value diag = diagnosis_with(
        Value::array({record("a.sql", d + "/a.sql", "f_table", "parsability"),
                      record("b.sql", d + "/b.sql", "f_table", "config-truth", "view -> f_table"),
                      record("z.sql", d + "/z.sql", "f_table", "config-truth", "view -> f_table"), srt,
                      record("qel_project.yml", d + "/qel_project.yml", "federation_direct: true", "project-state"),
                      record("x", d + "/x.sql", "table", "some-other-kind")}));
    // The project folder does not exist. With a ready diagnosis the repairs work from the path in
    // each record.
    const Value out = run_fix("/nowhere", std::nullopt, std::nullopt, std::nullopt, c.dry, c.phase, std::nullopt, diag);
    EXPECT_EQ(out["applied"], Value(c.applied)) << c.phase;
    EXPECT_EQ(out["fixed_files"], c.applied.size());
    EXPECT_EQ(out["dry_run"], c.dry);
    EXPECT_EQ(out["wrote"], !c.dry);
    const bool truth = std::string(c.phase) != "before";
    // Only b.sql changed its role, from view to f_table, so it alone needs another flip. For a.sql
    // just a misspelling was corrected.
    EXPECT_EQ(out["needs_reflip"], truth ? Value::array({"b.sql"}) : Value::array());
    EXPECT_EQ(out["refused_computed"], truth ? Value::array({"z.sql"}) : Value::array());
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    // Compared as a list, so order counts: the keys of the diagnosis keep their places, wrote is
    // updated where it stands, and the new keys follow.
    EXPECT_EQ(keys, (std::vector<std::string>{"default_target", "phase", "results", "fixes", "wrote", "applied",
                                              "fixed_files", "needs_reflip", "refused_computed", "dry_run"}));
    if (c.dry) {
      EXPECT_EQ(read_file(d + "/a.sql"), "{{ config(materialized='f_tabel') }}");
      EXPECT_TRUE(backups_of(d + "/a.sql").empty());
    } else {
      EXPECT_EQ(read_file(d + "/a.sql"), "{{ config(materialized='f_table') }}");
    }
    if (truth && !c.dry) {
      EXPECT_EQ(read_file(d + "/c.sql"), "select * from {{ ref('o') }}");
      // The three line ends of the input shrink to a single blank line before the restored key,
      // and fix_to is written out as the setting itself.
      EXPECT_EQ(read_file(d + "/qel_project.yml"),
                "suite_port: 1\n\n# restored by qel config-fix (ruling 318): this scaffolded key was "
                "missing — every qel init key must exist in this file; the engine's silent default "
                "is never the project's record.\nfederation_direct: true\n");
    } else {
      // Reached by the before phase and by the dry run; in both the config-truth repair must leave
      // the file alone.
      EXPECT_EQ(read_file(d + "/b.sql"), "{{ config(materialized='view') }}");
    }
  }
}

// The record names a file that does not exist, so an InvalidValue about the phase shows that this
// check comes first.
TEST(VetmarkRunFix, BadPhaseFailsBeforeAnyRead) {
  try {
    run_fix("/nowhere", std::nullopt, std::nullopt, std::nullopt, false, "later", std::nullopt,
            diagnosis_with(Value::array({record("m", "/nowhere/m.sql", "table", "parsability")})));
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown checkup phase 'later' — one of before, after, standalone");
  }
  const Value empty = run_fix("/nowhere", std::nullopt, std::nullopt, std::nullopt, false, "standalone", std::nullopt,
                              diagnosis_with(Value::array()));
  EXPECT_EQ(empty["fixed_files"], 0);
  // This was no dry run, yet wrote is false: it tells whether a file was changed, not which mode
  // was asked for.
  EXPECT_EQ(empty["wrote"], false);
}

TEST(VetmarkRunFix, OneFileTwiceAndTwoSettingsKeys) {
  TempDir tmp;
  const std::string d = tmp.path();
  write_file(d + "/dbt_project.yml", "name: shop\nprofile: shop\n");
  write_file(tmp / "profiles/profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb}\n    pg: {type: postgres}\n");
  write_file(d + "/models/sources.yml",
             "sources:\n  - name: raw\n    config: {meta: {connection: pg}}\n    tables: [{name: stg}]\n");
  write_file(d + "/models/stg.sql", "select 1");
  // One model with two faults, a misspelled materialization and a source that is really the model
  // stg, so it needs two separate repairs.
  write_file(d + "/models/rep.sql", "{{ config(materialized='tabel') }}\nselect * from {{ source('raw', 'stg') }}");
  write_file(d + "/qel_project.yml", "ai_enabled: true\n");
  // stg lands on dev, the source is declared on pg: no source-to-ref. Re-declare it on dev.
  write_file(d + "/models/sources.yml",
             "sources:\n  - name: raw\n    config: {meta: {connection: dev}}\n    tables: [{name: stg}]\n");
  // No diagnosis is handed in, so run_fix does the checkup itself and the repairs come from the
  // files above.
  const Value out = run_fix(d, tmp / "profiles");
  // applied has one entry per repair, not per file, so a path can appear twice.
  EXPECT_EQ(out["applied"], Value::array({"models/rep.sql", "models/rep.sql", "qel_project.yml", "qel_project.yml"}));
  // Both changes are present, so the second repair must start from the text the first one wrote;
  // working from the text as diagnosed would undo it.
  EXPECT_EQ(read_file(d + "/models/rep.sql"), "{{ config(materialized='table') }}\nselect * from {{ ref('stg') }}");
  EXPECT_EQ(backups_of(d + "/models/rep.sql").size(), 2u);
  EXPECT_EQ(backups_of(d + "/qel_project.yml").size(), 2u);
  const std::string settings = read_file(d + "/qel_project.yml");
  EXPECT_EQ(settings.rfind("ai_enabled: true\n\n# restored by qel config-fix", 0), 0u);
  EXPECT_NE(settings.find("\nfederation_direct: true\n\n# restored"), std::string::npos);
  // The expected tail is 19 characters long, counting both line ends, so a different port length
  // needs a different offset.
  EXPECT_EQ(settings.substr(settings.size() - 19), "\nsuite_port: 46100\n");
}

TEST(VetmarkRunFix, ProjectFileTakesTheProjectName) {
  // The name is lowercased with the space turned into an underscore, and one starting with a digit
  // gets p_ in front, so 42 becomes p_42. Without a name, or without dbt_project.yml at all (the
  // null entry), qel_project is used.
  const std::pair<const char*, const char*> cases[] = {
      {"name: My Shop\n", "my_shop"},
      {"name: 42\n", "p_42"},
      {"profile: x\n", "qel_project"},
      {nullptr, "qel_project"},
  };
  for (const auto& [dbt, name] : cases) {
    TempDir tmp;
    if (dbt) write_file(tmp / "dbt_project.yml", dbt);
    const std::string path = tmp / "qel_project.yml";
    const Value out = run_fix(tmp.path(), std::nullopt, std::nullopt, std::nullopt, false, "standalone", std::nullopt,
                              diagnosis_with(Value::array({record(
                                  "qel_project.yml", path, "write the full qel init scaffold", "project-file")})));
    EXPECT_EQ(out["applied"], Value::array({"qel_project.yml"}));
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind(std::string("# ") + name + " — QEL's settings for this project\n", 0), 0u) << text;
    // There was no earlier file, so there is nothing to back up.
    EXPECT_TRUE(backups_of(path).empty());
    // An existing file is never replaced, and is listed nowhere.
    const Value again = run_fix(tmp.path(), std::nullopt, std::nullopt, std::nullopt, false, "standalone", std::nullopt,
                                diagnosis_with(Value::array({record("qel_project.yml", path, "x", "project-file")})));
    EXPECT_TRUE(again["applied"].empty());
  }
}
