// The checkup's patterns, nearest legal names, selection, the pass itself, the sources map, and
// that a pass writes nothing.
#include "vetmark_test_support.hpp"

// ---------------------------------------------------------------- patterns

TEST(VetmarkPatterns, ConfigBlock) {
  struct Case {
    const char* text;
    const char* block;  // "" when no match
  };
  // A closing bracket or braces inside quotes do not end the block, and a block may span lines.
  // Only the first block is returned. The form with a dash after the braces and a bare config call
  // do not match.
  const Case cases[] = {
      {"{{ config(materialized='table', tags=['a)', 'b}}']) }}\nselect 1",
       "{{ config(materialized='table', tags=['a)', 'b}}']) }}"},
      {"{{config(materialized='view')}}", "{{config(materialized='view')}}"},
      {"{{ config(\n  materialized=\"view\"\n) }}", "{{ config(\n  materialized=\"view\"\n) }}"},
      {"{{ config(a='1') }} {{ config(b='2') }}", "{{ config(a='1') }}"},
      {"{{- config(a='1') }}", ""},
      {"config(materialized='view')", ""},
  };
  for (const auto& c : cases) {
    const auto m = CONFIG_BLOCK().search(c.text);
    EXPECT_EQ(m ? m->str(0) : "", c.block) << c.text;
  }
}

TEST(VetmarkPatterns, MaterializedTargetUniqueKey) {
  // Holds a pointer to the pattern, which works because each accessor returns a reference to a
  // lasting object. The group differs by pattern: the value is group 2 for the materialization and
  // group 1 for the target, while 0 is the whole match.
  struct Case {
    const qel::Regex* re;
    const char* text;
    int group;
    const char* want;  // nullptr: no match
  };
  // A hyphen makes the whole value unreadable instead of cutting it to 'f', and the two quotes
  // need not be the same kind. The target must be a word of its own, so custom_target is passed
  // over. The unique key pattern stops at the equals sign and says nothing about the value.
  const Case cases[] = {
      {&MAT_IN_CONFIG(), "Materialized = 'Table'", 2, "Table"},
      {&MAT_IN_CONFIG(), "materialized='f-table'", 2, nullptr},
      {&MAT_IN_CONFIG(), "materialized=var('mat')", 2, nullptr},
      {&MAT_IN_CONFIG(), "materialized='view\"", 2, "view"},
      {&MAT_IN_CONFIG(), "MATERIALIZED=\"incremental\"", 2, "incremental"},
      {&TARGET_IN_CONFIG(), "target = 'warehouse_b'", 1, "warehouse_b"},
      {&TARGET_IN_CONFIG(), "custom_target='x'", 1, nullptr},
      {&TARGET_IN_CONFIG(), "_target='x'", 1, nullptr},
      {&UNIQUE_KEY(), "unique_key=['id', 'day']", 0, "unique_key="},
      {&UNIQUE_KEY(), "UNIQUE_KEY = 'id'", 0, "UNIQUE_KEY ="},
  };
  for (const auto& c : cases) {
    const auto m = c.re->search(c.text);
    if (!c.want) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->str(c.group), c.want) << c.text;
    }
  }
}

TEST(VetmarkPatterns, RefAndSource) {
  // With one capturing group findall returns the captured names, and repeated references are kept.
  EXPECT_EQ(REF().findall("{{ ref('orders') }} {{ref('orders')}}"), (std::vector<std::string>{"orders", "orders"}));
  // A reference with a package, one outside braces and one inside a larger expression are all left
  // out, since none is a plain reference to one model.
  EXPECT_TRUE(REF().findall("{{ ref('pkg', 'orders') }} ref('x') {{ ref('a') ~ 'b' }}").empty());
  struct Case {
    const char* text;
    const char* source;
    const char* table;
  };
  // Unlike the reference pattern this one needs no braces and looks at no context, so it also
  // matches within my_source and behind a SQL comment mark.
  const Case cases[] = {
      {"{{ source( 'raw' , 'orders' ) }}", "raw", "orders"},
      {"my_source('raw', 'orders')", "raw", "orders"},
      {"-- source(\"raw\", 'o r')", "raw", "o r"},
  };
  for (const auto& c : cases) {
    const auto m = SOURCE().search(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->str(1), c.source);
    EXPECT_EQ(m->str(2), c.table);
  }
  // Both arguments are required.
  EXPECT_FALSE(SOURCE().search("source('raw')js"));
}

TEST(VetmarkPatterns, BakQuotedWordBaseViewSelect) {
  // The stamp must be eight digits, a dash and six digits, with .bak right after it at the very
  // end of the name. A plain .bak file and a stamp followed by a counter are not matched.
  const std::pair<const char*, bool> baks[] = {
      {"orders.sql.20240101-120000.bak", true}, {"orders.sql.bak", false},
      {"orders.sql.20240101120000.bak", false}, {"x.20240101-120000.bak.old", false},
      {"x.20240101-120000-1.bak", false},
  };
  for (const auto& [name, want] : baks) EXPECT_EQ(BAK().contains(name), want) << name;

  // Here the quotes must pair up, which is stricter than the materialization pattern above.
  const std::pair<const char*, bool> words[] = {
      {"'view'", true}, {"\"view\"", true}, {"'view\"", false}, {"'f-table'", false}};
  for (const auto& [w, want] : words) EXPECT_EQ(QUOTED_WORD().fullmatch(w).has_value(), want) << w;

  const auto m = BASE_VIEW_SELECT().search("SELECT a,\n b\nFROM {{ source('raw', 't') }}");
  ASSERT_TRUE(m);
  // The group takes everything between the two keywords, line breaks and outer blanks included, so
  // a user of it has to trim.
  EXPECT_EQ(m->named("cols").value(), " a,\n b\n");
}

// ---------------------------------------------------------------- nearest legal

TEST(VetmarkNearest, EditDistance) {
  // Counts single insertions, deletions and replacements. A swap of two neighbours therefore costs
  // 2, and case matters. The accented letter costs 1 although it takes two bytes in UTF-8, so the
  // distance goes by characters.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"view", "view", 0}, {"ab", "ba", 2}, {"A", "a", 1},       {"abc", "abcdef", 3},
      {"abcd", "wxyz", 4}, {"", "ab", 2},   {"café", "cafe", 1},
  };
  for (const auto& [a, b, d] : cases) EXPECT_EQ(edit_distance(a, b), d) << a << " " << b;
}

TEST(VetmarkNearest, NearestLegalOnThePartsSet) {
  // A small set of its own keeps these expectations independent of the full legal list.
  const std::set<std::string> legal = {"view", "table", "incremental", "ephemeral", "f_table", "f_incremental"};
  // Case is ignored, and two edits are still close enough: tbl needs an a and an e to become
  // table. _incremental is one edit away from both incremental and f_incremental, and such a tie
  // gives no answer. Distance is not the only rule: ftable is just as near to table as to f_table
  // yet resolves, and federation_table is an answer although the set passed in lacks it.
  const std::pair<const char*, const char*> cases[] = {
      {"f_tabel", "f_table"},
      {"F_TABEL", "f_table"},
      {"Table", "table"},
      {"tables", "table"},
      {"vew", "view"},
      {"ephemral", "ephemeral"},
      {"tbl", "table"},
      {"_incremental", nullptr},
      {"ftable", "f_table"},
      {"FTable", "f_table"},
      {"f-Incremental", "f_incremental"},
      {"federated_table", "federation_table"},
      {"snapshot", nullptr},
      {"garbage", nullptr},
      {"", nullptr},
      {"x", nullptr},
  };
  for (const auto& [mat, want] : cases) {
    const auto got = nearest_legal(mat, legal);
    if (want) {
      EXPECT_EQ(got.value_or("<none>"), want) << mat;
    } else {
      // The message is only built when the expectation fails, which means got holds a value, so
      // reading it here is sound.
      EXPECT_FALSE(got) << mat << " -> " << *got;
    }
  }
}

TEST(VetmarkNearest, EveryAliasNamesALegalMaterialization) {
  // An alias pointing to an illegal name would make the repair replace one bad materialization
  // with another.
  for (const auto& [typo, means] : KNOWN_ALIASES()) EXPECT_TRUE(LEGAL().count(means)) << typo;
  // A fixed count, so adding or removing an alias has to be accompanied by a change here.
  EXPECT_EQ(KNOWN_ALIASES().size(), 9u);
}

// ---------------------------------------------------------------- selection

TEST(VetmarkSelection, Table) {
  using P = Patterns;
  // An absent select means everything, an absent exclude means nothing.
  struct Case {
    P select, exclude;
    const char* rel;
    const char* name;
    bool want;
  };
  // A pattern must cover the whole relative path or the whole model name, which is why staging
  // alone does not select a folder. The star also crosses slashes. Case is ignored on both sides,
  // exclude wins over select, and an empty list acts like an absent one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "models/staging/orders.sql", "orders", true},
      {P{{"orders"}}, std::nullopt, "models/x/orders.sql", "orders", true},
      {P{{"staging"}}, std::nullopt, "models/staging/orders.sql", "orders", false},
      {P{{"models/staging/*"}}, std::nullopt, "models/staging/orders.sql", "orders", true},
      {P{{"*staging*"}}, std::nullopt, "models/staging/orders.sql", "orders", true},
      {P{{"ORDERS"}}, std::nullopt, "models/orders.sql", "orders", true},
      {P{{"orders"}}, std::nullopt, "models/Orders.sql", "Orders", true},
      {P{{"orders"}}, P{{"ord*"}}, "models/orders.sql", "orders", false},
      {P{std::vector<std::string>{}}, P{std::vector<std::string>{}}, "models/a.sql", "a", true},
      {P{{"[!a]"}}, std::nullopt, "models/a.sql", "a", false},
      {P{{"[!b]"}}, std::nullopt, "models/a.sql", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected(c.rel, c.name, c.select, c.exclude), c.want) << c.rel;
  }
}

// ---------------------------------------------------------------- the pass

TEST(VetmarkCheckup, UnknownPhaseFailsBeforeReading) {
  // The folder does not exist, so getting InvalidValue shows that the phase is checked before
  // anything is read.
  try {
    run_checkup("/does/not/exist", std::nullopt, std::nullopt, std::nullopt, "later");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "unknown checkup phase 'later' — one of before, after, standalone");
  }
  // Phase names are case-sensitive.
  EXPECT_THROW(run_checkup("/does/not/exist", std::nullopt, std::nullopt, std::nullopt, "Before"), InvalidValue);
}

TEST(VetmarkCheckup, EmptyProjectReportKeysAndCounts) {
  Project p;
  const Value r = p.check();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys in the report is part of what is fixed here, not
  // just their presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"default_target", "default_dialect", "project_dir", "phase", "results", "fixed",
                                      "suggested", "info", "effective", "fixes", "role_changes", "wrote"}));
  EXPECT_EQ(r["default_target"], "dev");
  EXPECT_EQ(r["default_dialect"], "duckdb");
  EXPECT_EQ(r["project_dir"], p.dir);
  EXPECT_EQ(r["phase"], "standalone");
  EXPECT_TRUE(r["results"].empty());
  EXPECT_TRUE(r["effective"].empty());
  EXPECT_TRUE(r["fixes"].empty());
  EXPECT_EQ(r["fixed"], 0);
  EXPECT_EQ(r["suggested"], 0);
  EXPECT_EQ(r["info"], 0);
  EXPECT_EQ(r["wrote"], false);
}

TEST(VetmarkCheckup, WalkDeclaredAndFolderSettings) {
  // The deepest folder setting wins, with or without the plus sign, and Table is read as table.
  Project p(
      "name: shop\nprofile: shop\nmodels:\n  shop:\n    +materialized: view\n"
      "    marts:\n      +materialized: Table\n      deep:\n        materialized: incremental\n");
  p.put("models/a.sql", "select 1");
  // Neither the upper-case extension nor the .bak file counts as a model; the size check below
  // would catch them.
  p.put("models/orders.SQL", "select 1");
  p.put("models/orders.sql.bak", "select 1");
  p.put("models/marts/m.sql", "select 1");
  // A config block that does not set the materialization leaves the folder's incremental in force.
  p.put("models/marts/deep/d.sql", "{{ config(unique_key='id') }}\nselect 1");
  p.put("models/marts/cfg.sql", "{{ config(MATERIALIZED=\"Ephemeral\") }}");
  // The block spans CRLF line ends and must still be read.
  p.put("models/crlf.sql", "{{ config(\r\n  materialized='table'\r\n) }}\r\nselect 1\r\n");
  // The same model name in two folders: the report is kept by name, so only one of the two can
  // appear.
  p.put("models/a_dir/orders.sql", "{{ config(materialized='view') }}");
  p.put("models/y/orders.sql", "{{ config(materialized='table') }}");
  p.put("models/first.sql", "{{ config(target='pg') }}");
  const Value r = p.check();
  const Value want = Value::parse(R"js({
    "models/a.sql": "view", "models/crlf.sql": "table", "models/first.sql": "view",
    "models/marts/cfg.sql": "ephemeral", "models/marts/m.sql": "table",
    "models/marts/deep/d.sql": "incremental", "models/y/orders.sql": "table"})js");
  // The loop below only looks for expected entries, so the size is what rules out extra ones. The
  // dump shows them on failure.
  EXPECT_EQ(r["effective"].size(), want.size()) << r["effective"].dump();
  for (const auto& [rel, mat] : want.items()) EXPECT_EQ(r["effective"][rel], mat) << rel;
  // The two orders.sql: one entry, the later file's, at the earlier file's place.
  std::vector<std::string> order;
  for (const auto& [rel, mat] : r["effective"].items()) order.push_back(rel);
  // Folder y sorts after marts, so this order can only come from the entry keeping the place first
  // taken by a_dir.
  EXPECT_LT(std::find(order.begin(), order.end(), "models/y/orders.sql"),
            std::find(order.begin(), order.end(), "models/marts/cfg.sql"));
}

TEST(VetmarkCheckup, InvalidUtf8ModelFailsThePass) {
  Project p;
  // The byte 0xff cannot occur in valid UTF-8. The whole pass stops instead of leaving the model
  // out of the report.
  p.put("models/bad.sql", "select '\xff'");
  EXPECT_THROW(p.check(), InvalidValue);
}

TEST(VetmarkCheckup, MissingProfilesFileFails) {
  Project p;
  // Removed after the fixture has set up the project, so everything else is in order.
  std::filesystem::remove(p.profiles + "/profiles.yml");
  try {
    p.check();
    FAIL();
  } catch (const qel::files::FileError& e) {
    // The system's error number is passed on, so a caller can tell a missing file from an
    // unreadable one.
    EXPECT_EQ(e.err, ENOENT);
  }
}

TEST(VetmarkCheckup, IllegalMaterializations) {
  Project p;
  // Mixed case on purpose: the finding quotes the value in lower case, while the file itself is
  // left as it is.
  p.put("models/typo.sql", "{{ config(materialized='F_Tabel') }}");
  p.put("models/word.sql", "{{ config(materialized='banana') }}");
  p.put("models/hyphen.sql", "{{ config(materialized='f-table') }}");
  const Value r = p.check();
  // Three models but two findings, because the hyphenated value is not read as a materialization
  // at all.
  ASSERT_EQ(r["results"].size(), 2u) << r.dump();
  EXPECT_EQ(r["results"][0], Value::parse(R"js({"model": "models/typo.sql", "tier": "fixed",
      "issue": "materialized='f_tabel' is not a QEL materialization",
      "action": "`qel config-fix` sets it to 'f_table' (the one legal neighbour)"})js"));
  EXPECT_EQ(r["results"][1]["tier"], "suggest");
  EXPECT_EQ(r["results"][1]["issue"], "materialized='banana' is not a QEL materialization and nothing close is");
  // With no close name to offer, the action lists the choices in alphabetical order, so a new
  // legal name changes this text.
  EXPECT_EQ(r["results"][1]["action"],
            "pick one of: ephemeral, f_incremental, f_snapshot, f_table, federation_incremental, "
            "federation_python, federation_snapshot, federation_table, incremental, "
            "materialized_view, table, view");
  // The effective value is the one after the proposed repair, although the pass has changed
  // nothing on disk. Without a proposal the illegal word stays.
  EXPECT_EQ(r["effective"]["models/typo.sql"], "f_table");
  EXPECT_EQ(r["effective"]["models/word.sql"], "banana");
  EXPECT_EQ(r["effective"]["models/hyphen.sql"], "view");  // the hyphen is never read
  ASSERT_EQ(r["fixes"].size(), 1u);
  // The record has the absolute path beside the relative model name, so a repair can open the file
  // directly. The folder is spliced into JSON text unescaped, which works while it has no quotes
  // or backslashes.
  EXPECT_EQ(r["fixes"][0], Value::parse(R"js({"model": "models/typo.sql", "path": ")js" + p.dir +
                                        R"js(/models/typo.sql", "fix_to": "f_table",
      "fix_kind": "parsability", "role_changed": null})js"));
  // Counts findings of the tier fixed, meaning those the repair command can settle, not files
  // already changed.
  EXPECT_EQ(r["fixed"], 1);
  EXPECT_EQ(r["suggested"], 1);

  // Outside the selection: no finding, no repair, yet the corrected effective.
  const Value s = p.check(Patterns{{"word"}});
  ASSERT_EQ(s["results"].size(), 1u);
  EXPECT_TRUE(s["fixes"].empty());
  EXPECT_EQ(s["effective"]["models/typo.sql"], "f_table");
}

TEST(VetmarkCheckup, MisplacedKeysAndHooks) {
  // QEL keys at three depths, to show that the search covers the whole file and not only its top
  // level.
  Project p(
      "name: shop\nsuite_port: 1\nmodels:\n  shop:\n    +federation_direct: false\n"
      "seeds:\n  suite_port: 2\n");
  // Six hooks, of which only warehouse and lake lead to findings. The hyphenated name, the
  // capitalised key, the entry with mixed quotes and the valid dev give none.
  p.put("models/h.sql",
        "{{ config(post_hook=[{'sql': 'vacuum', 'connection': 'warehouse'},\n"
        "  {\"sql\": \"x\", \"connection\": \"lake\"}, {'connection': 'my-conn'},\n"
        "  {'Connection': 'nowhere'}, {'connection\": \"pg'}, {'connection': 'dev'}]) }}");
  const Value r = p.check();
  const auto issues = issues_of(r);
  // Three misplaced keys come first, in file order, then the two hooks. The indexes below depend
  // on that order, and the ASSERT keeps them from reading past the end.
  ASSERT_EQ(issues.size(), 5u) << r.dump();
  EXPECT_EQ(issues[0],
            "'suite_port' is a QEL setting, found at suite_port — dbt_project.yml is byte-pure dbt "
            "and QEL never reads its own keys from it (ruling 83)");
  EXPECT_EQ(r["results"][0]["model"], "dbt_project.yml");
  EXPECT_EQ(r["results"][0]["action"],
            "move it to qel_project.yml as a flat `suite_port:` beside suite_port and ai_enabled; "
            "`qel seed` and `qel retract` refuse until you do");
  // The place is given as a dotted path, with the plus sign kept as written.
  EXPECT_NE(issues[1].find("found at models.shop.+federation_direct"), std::string::npos);
  EXPECT_NE(issues[2].find("found at seeds.suite_port"), std::string::npos);
  EXPECT_EQ(issues[3], "hook addressed at 'warehouse', which is not an output in this profile");
  EXPECT_EQ(r["results"][3]["action"], "fix the connection name — the hook would fail the model at run time");
  // An output may exist in the profile and still be unable to run a hook, so this is a separate
  // finding from the unknown name above.
  EXPECT_EQ(issues[4], "hook addressed at 'lake' — a S3 bucket with no SQL engine");

  // A selection that matches no model still reports every misplaced key, and no hook.
  EXPECT_EQ(p.check(Patterns{{"nothing"}})["results"].size(), 3u);
}

// ---------------------------------------------------------------- sources map

TEST(VetmarkSources, MapMissingConnectionsAndIdentifiers) {
  TempDir tmp;
  const std::string dir = tmp / "p";
  // The capital B sorts before a, so this file is read first. Its connection is on the table and
  // not on the source.
  write_file(dir + "/models/B.yml",
             "sources:\n  - name: raw\n    tables:\n      - name: orders\n"
             "        config: {meta: {connection: pg}}\n");
  // Covers the odd shapes: a table without a name, whose key gets an empty table part, a source
  // without tables, and an entry that is plain text and is skipped.
  write_file(dir + "/models/a.yml",
             "sources:\n  - name: raw\n    tables:\n      - name: orders\n"
             "        identifier: raw_orders\n      - {identifier: 7}\n"
             "  - name: wh\n    meta: {connection: wh}\n    tables: [{name: t}]\n"
             "  - name: lone\n  - not a mapping\n");
  // The extension is matched by case, so this file is ignored although .yml and .yaml are both
  // read.
  write_file(dir + "/models/src.YML", "sources:\n  - name: never\n");
  write_file(dir + "/models/c.yaml", "sources: [{name: cc, tables: [{name: x}]}]\n");
  // A file whose top level is a list, like the next one that is empty but for a comment, declares
  // no sources and is no error.
  write_file(dir + "/models/e.yml", "- a list\n");
  write_file(dir + "/models/f.yml", "# only comments\n");
  write_file(dir + "/models/sub/z.yml",
             "sources:\n  - name: raw\n    tables:\n      - name: orders\n"
             "        meta: {connection: late}\n");

  const SourcesMap m = load_sources_map(dir, {"models"});
  EXPECT_EQ(m.connections.at({"raw", "orders"}).value_or("<none>"), "late");  // read last
  // The key must be there, since at throws otherwise, but without a connection. That differs from
  // a source that was not read, which has no key at all.
  EXPECT_FALSE(m.connections.at({"raw", ""}));
  EXPECT_EQ(m.connections.at({"wh", "t"}).value_or("<none>"), "wh");
  EXPECT_FALSE(m.connections.at({"cc", "x"}));
  EXPECT_FALSE(m.connections.count({"never", ""}));
  std::vector<std::string> missing;
  for (const auto& rec : m.missing_conn) {
    missing.push_back(rec["source"].get<std::string>() + "@" + rec["path"].get<std::string>());
  }
  // One entry per file and source, in reading order. A connection on a table does not count for
  // its source, so raw is listed from B.yml and z.yml too, while wh has its own and is absent.
  EXPECT_EQ(missing, (std::vector<std::string>{"raw@models/B.yml", "raw@models/a.yml", "lone@models/a.yml",
                                               "cc@models/c.yaml", "raw@models/sub/z.yml"}));
  // The identifier is a number in the YAML and comes back as text.
  EXPECT_EQ(source_identifier({"raw", ""}).value_or("<none>"), "7");
  // The last file gives no identifier, so the table's own name replaces the raw_orders read
  // earlier.
  EXPECT_EQ(source_identifier({"raw", "orders"}).value_or("<none>"), "orders");  // z.yml last

  // B.yml alone (read before a.yml): its connection; a folder named twice is read twice.
  const SourcesMap twice = load_sources_map(dir, {"models/sub", "models/sub"});
  EXPECT_EQ(twice.missing_conn.size(), 2u);
  // A folder that does not exist gives an empty map, not an error.
  EXPECT_TRUE(load_sources_map(dir, {"nowhere"}).connections.empty());
}

TEST(VetmarkSources, AYamlFileThatCannotBeReadFailsThePassNamingIt) {
  // Skipping it would hide every finding about the sources it declares.
  TempDir tmp;
  const std::string dir = tmp / "p";
  write_file(dir + "/models/a.yml", "sources: [{name: fine}]\n");
  // The file to write and the error expected for it. The text before the first colon and blank is
  // the path, the rest the start of the message.
  const std::pair<std::string, std::string> cases[] = {
      {"sources: [unclosed\n", "models/d.yml: "},
      {"sources: [{name: '\xff'}]\n", "models/g.yml: not valid UTF-8 text"},
  };
  for (const auto& [text, error] : cases) {
    const std::string rel = error.substr(0, error.find(": "));
    write_file(dir + "/" + rel, text);
    try {
      load_sources_map(dir, {"models"});
      // Unlike FAIL this does not leave the test, so the file is still removed and the next case
      // still runs.
      ADD_FAILURE() << rel << " was read";
    } catch (const qel::Error& e) {
      // Checks only the start of the message, because after the path the wording for broken YAML
      // is the parser's.
      EXPECT_EQ(std::string(e.what()).rfind(dir + "/" + error, 0), 0u) << e.what();
    }
    // With d.yml still there it would be read before g.yml, and the second case would fail on the
    // wrong file.
    std::filesystem::remove(dir + "/" + rel);
  }
}

TEST(VetmarkSources, IdentifierMemoOutlivesAPass) {
  TempDir tmp;
  // The identifiers are remembered across passes, so the source has a name of its own that other
  // tests do not use.
  write_file(tmp / "one/models/s.yml",
             "sources: [{name: memo_s, tables: [{name: t, identifier: first}, {name: only}]}]\n");
  write_file(tmp / "two/models/s.yml", "sources: [{name: memo_s, tables: [{name: t, identifier: second}]}]\n");
  load_sources_map(tmp / "one", {"models"});
  load_sources_map(tmp / "two", {"models"});
  // The later pass overwrites what it finds again, while only, missing from the second project,
  // keeps its value from the first.
  EXPECT_EQ(source_identifier({"memo_s", "t"}).value_or(""), "second");
  EXPECT_EQ(source_identifier({"memo_s", "only"}).value_or(""), "only");
}

// ---------------------------------------------------------------- read only

TEST(VetmarkCheckup, APassWritesNothing) {
  Project p;
  // A repairable misspelling and, below, a source without a connection give the pass something it
  // could be tempted to write.
  p.put("models/typo.sql", "{{ config(materialized='ftable') }}");
  p.put("models/s.yml", "sources: [{name: raw, tables: [{name: t}]}]\n");
  std::map<std::string, std::pair<std::string, long long>> before;
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::string, long long>> out;
    // Folders are recorded as well as files. Creating or deleting an entry changes the folder's
    // time, so even a temporary file that is gone again can be noticed.
    for (const auto& e : std::filesystem::recursive_directory_iterator(p.tmp.path())) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[e.path()] = {e.is_regular_file() ? qel::testing::read_file(e.path()) : "",
                       static_cast<long long>(st.st_mtim.tv_nsec) + st.st_mtim.tv_sec * 1000000000LL};
    }
    return out;
  };
  before = snapshot();
  p.check();
  // Paths, contents and times must all agree, so a rewrite with identical text would also be
  // caught.
  EXPECT_EQ(snapshot(), before);
}
