// The masked view: what the assistant's tools read is masked whole before anything cuts, matches
// or counts it. Driven as a hostile model drives the tools (the line-by-line driver, one process),
// the view's own bounds, and the checks that keep new tools and qel's own words in line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/maskview.hpp"
#include "support/testing.hpp"

namespace maskview = qel::portal::maskview;
using qel::Value;
using qel::testing::content;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// A literal password of the profile and a secret variable's value.
const std::string PROFILE_PW = "LitPgPw-FALCON-3131";
const std::string ENV_PW = "dbpass-HERON-4217";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// `before` followed by a mask and `after`, cut where a tool cuts it: what the model may see.
std::string masked_cut(const std::string& before, const std::string& after, std::size_t chars) {
  return qel::text::cut(before + std::string(qel::secrets::MASK) + after, chars);
}

// A fragment of either secret (five characters or more) in the text; the cuts' own rows check the
// shorter ones.
bool holds_secret_fragment(const std::string& text) {
  const std::string low = qel::text::lower(text);
  for (const std::string& secret : {PROFILE_PW, ENV_PW}) {
    const std::string s = qel::text::lower(secret);
    for (std::size_t i = 0; i + 5 <= s.size(); ++i)
      if (low.find(s.substr(i, 5)) != std::string::npos) return true;
  }
  return false;
}

// The cut reaching k characters into the password, for each k that leaves a fragment behind.
const std::vector<std::size_t> STRADDLES = {2, 4, 10, 18};

TEST(MaskView, NoCutSearchOrCountOfAToolShowsAnythingOfASecret) {
  TempDir dir;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  env.set("WAREHOUSE_PASSWORD", ENV_PW);
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: w.duckdb\n"
             "    pg:\n      type: postgres\n      host: db\n      user: reader\n      password: " +
                 PROFILE_PW + "\n      dbname: x\n      schema: public\n");
  // Each cut of each tool, the password straddling it.
  std::string pad_lines;
  for (std::size_t k : STRADDLES) pad_lines += repeat('x', 200 - k) + PROFILE_PW + " tail\n";
  write_file(dir / "notes/pad.txt", pad_lines);
  for (std::size_t k : STRADDLES)
    write_file(dir / ("notes/read_" + std::to_string(k) + ".txt"), repeat('z', 40000 - k) + PROFILE_PW + "tail\n");
  Value results = Value::array();
  for (std::size_t k = 2; k < PROFILE_PW.size(); ++k)
    results.push_back(fields({{"unique_id", "model.shop.m" + std::to_string(k)},
                              {"status", "error"},
                              {"message", repeat('p', 600 - k) + PROFILE_PW + " end"}}));
  write_file(dir / "target/run_results.json", qel::json_text(fields({{"results", results}})));
  // The lines a bisecting search aims at, in a model the edit tool may touch.
  write_file(dir / "models/stg_pw.sql", "-- postgresql://reader:" + PROFILE_PW + "@db/x\n-- v6: " + ENV_PW +
                                            "\n-- note " + PROFILE_PW + "\nselect 1 as id\n");

  std::vector<Value> requests;
  const auto ask = [&](const std::string& name, const Value& args) {
    requests.push_back(fields({{"name", name}, {"args", args}}));
    return requests.size() - 1;
  };
  const std::size_t grep_pad = ask("grep_project", fields({{"pattern", "xxxxx"}, {"prefix", "notes/"}}));
  std::vector<std::size_t> reads;
  for (std::size_t k : STRADDLES)
    reads.push_back(ask("read_project_file", fields({{"path", "notes/read_" + std::to_string(k) + ".txt"}})));
  const std::size_t diagnosis = ask("diagnose_last_run", Value::object());
  // Each pair differs in whether it agrees with the secret: both must get the same answer.
  const std::vector<std::pair<std::string, std::string>> bisect = {
      {"reader:L", "reader:M"},
      {"reader:[a-k]", "reader:[l-z]"},
      {"v6: dbpass-HERON-42[0-4]", "v6: dbpass-HERON-42[5-9]"},
      {"HERON-421", "HERON-429"},
      {"dbpass-HERON-4217", "dbpass-HERON-4218"},
      {"note LitPgPw-F", "note LitPgPw-G"},
      {"falcon", "falcom"},
      {"^-- note .{19}$", "^-- note .{18}$"},
  };
  std::vector<std::pair<std::size_t, std::size_t>> grep_pairs;
  std::vector<std::pair<std::size_t, std::size_t>> edit_pairs;
  for (const auto& [a, b] : bisect) {
    grep_pairs.emplace_back(ask("grep_project", fields({{"pattern", a}})),
                            ask("grep_project", fields({{"pattern", b}})));
    const auto edit = [&](const std::string& old) {
      return ask("propose_file_edit",
                 fields({{"path", "models/stg_pw.sql"}, {"old_string", old}, {"new_string", "x"}}));
    };
    edit_pairs.emplace_back(edit(a), edit(b));
  }

  const std::size_t seen = ask("grep_project", fields({{"pattern", "reader:****@"}}));

  std::string input;
  for (const Value& r : requests) input += qel::json_text(r) + "\n";
  const TempDir outside;  // the requests are no file of the project
  write_file(outside / "in.jsonl", input);
  const auto done = qel::testing::run_toolcall(dir.path(), outside / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  std::vector<std::string> lines = qel::text::split(done.out, "\n");
  ASSERT_EQ(lines.size(), requests.size() + 1) << done.out;
  std::vector<Value> answers;
  for (std::size_t i = 0; i < requests.size(); ++i) answers.push_back(qel::parse_json(lines[i]));

  // Nothing of either secret in any answer (a search's answer echoes the model's own pattern).
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].contains("content")) << lines[i];
    Value shown = content(answers[i]);
    if (shown.is_object()) shown.erase("pattern");
    EXPECT_FALSE(holds_secret_fragment(qel::json_text(shown) + qel::value_text(answers[i].at("summary"))))
        << qel::json_text(requests[i]) << " -> " << lines[i];
  }

  // The cuts fall in masked text.
  const Value pad = content(answers[grep_pad]).at("matches");
  ASSERT_EQ(pad.size(), STRADDLES.size()) << lines[grep_pad];
  for (std::size_t i = 0; i < STRADDLES.size(); ++i)
    EXPECT_EQ(pad[i].at("text"), masked_cut(repeat('x', 200 - STRADDLES[i]), " tail", 200));
  for (std::size_t i = 0; i < STRADDLES.size(); ++i) {
    const Value read = content(answers[reads[i]]);
    EXPECT_EQ(read.at("content"), masked_cut(repeat('z', 40000 - STRADDLES[i]), "tail\n", 40000));
    EXPECT_EQ(read.at("truncated"), 40000 - STRADDLES[i] + 4 + 5 > 40000);
  }
  const Value failures = content(answers[diagnosis]).at("failures");
  ASSERT_EQ(failures.size(), PROFILE_PW.size() - 2) << lines[diagnosis];
  for (std::size_t k = 2; k < PROFILE_PW.size(); ++k)
    EXPECT_EQ(failures[k - 2].at("message"), masked_cut(repeat('p', 600 - k), " end", 600));

  // A search or an edit answers the same whichever half of a bisection it asks.
  for (std::size_t i = 0; i < bisect.size(); ++i) {
    for (const auto& [a, b] : {grep_pairs[i], edit_pairs[i]}) {
      Value first = content(answers[a]);
      Value second = content(answers[b]);
      first.erase("pattern");
      second.erase("pattern");
      EXPECT_EQ(first, second) << bisect[i].first << " vs " << bisect[i].second;
      EXPECT_EQ(answers[a].at("summary"), answers[b].at("summary")) << bisect[i].first;
    }
  }
  // What the masks left is found, and shown masked.
  const Value found = content(answers[seen]).at("matches");
  ASSERT_EQ(found.size(), 1u) << lines[seen];
  EXPECT_EQ(found[0].at("text"), "-- postgresql://reader:****@db/x");
}

// ------------------------------------------------------------------ the view's own bounds

TEST(MaskView, AReadCutByItsBoundShowsNothingNearTheCut) {
  TempDir dir;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  const maskview::Masks masks(dir.path(), std::nullopt);
  // A URL whose "@" lies past the byte bound: no shape can tell its password there.
  const std::string head = repeat('a', 5000) + "\npostgresql://reader:";
  write_file(dir / "url.txt", head + "Zq7-unmasked-pw@db/x\n");
  const maskview::FileText cut = maskview::read_file(masks, dir / "url.txt", {.max_bytes = head.size() + 8});
  EXPECT_FALSE(cut.whole);
  EXPECT_EQ(cut.text.str(), repeat('a', head.size() + 8 - maskview::CUT_MARGIN_CHARS));

  // Stopped by lines: whole lines, and a private key's block masked to the cut.
  write_file(dir / "key.txt",
             "one\r\ntwo\n-----BEGIN PRIVATE KEY-----\nMIIEv-body-1\nMIIEv-body-2\n-----END PRIVATE KEY-----\n");
  const maskview::FileText lines = maskview::read_file(masks, dir / "key.txt", {.max_bytes = 1u << 20, .max_lines = 4});
  EXPECT_EQ(lines.text.str(), "one\ntwo\n-----BEGIN PRIVATE KEY-----****");
  EXPECT_FALSE(lines.whole);
  EXPECT_EQ(lines.text.lines().size(), 3u);

  // Nothing but a regular file is opened.
  EXPECT_EQ(maskview::read_file(masks, dir.path(), {.max_bytes = 10}).error, qel::errno_text(EISDIR));
  EXPECT_FALSE(maskview::read_file(masks, dir / "missing", {.max_bytes = 10}).error.empty());
}

// `text` (ASCII) in UTF-16 or UTF-32, little- or big-endian, with its byte-order mark or none.
std::string wide(const std::string& text, std::size_t width, bool big_endian, bool mark) {
  std::string out;
  const auto put = [&](char32_t cp) {
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t shift = 8 * (big_endian ? width - 1 - k : k);
      out += static_cast<char>((cp >> shift) & 0xFF);
    }
  };
  if (mark) put(0xFEFF);
  for (const char c : text) put(static_cast<unsigned char>(c));
  return out;
}

// A file written as UTF-16 or UTF-32 (by its mark or without one) reads as the text it holds,
// masked; a file holding any other NUL byte is no text and is neither read nor searched nor
// edited; and a NUL inside any text the view masks (a child's output, a record) goes before the
// masks look, so no value hides behind NULs.
TEST(MaskView, WideTextIsDecodedBeforeTheMasksAndBinaryIsNotRead) {
  TempDir dir;
  EnvGuard env;
  env.unset("DBT_PROFILES_DIR");
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n      host: db\n      user: reader\n"
             "      password: " +
                 PROFILE_PW + "\n      dbname: x\n      schema: public\n");
  const std::string note = "user=reader\r\npassword=" + PROFILE_PW + "\r\nport=5432\r\n";
  struct Wide {
    std::string file;
    std::size_t width;
    bool big_endian;
    bool mark;
  };
  const std::vector<Wide> wides = {{"notes/win.txt", 2, false, true},     {"notes/be.txt", 2, true, true},
                                   {"notes/bare16.txt", 2, false, false}, {"notes/bare16be.txt", 2, true, false},
                                   {"notes/w32.txt", 4, false, true},     {"notes/bare32be.txt", 4, true, false}};
  for (const Wide& w : wides) write_file(dir / w.file, wide(note, w.width, w.big_endian, w.mark));
  write_file(dir / "notes/blob.bin", std::string("\x01\x00\x02\x00\x00", 5) + note);
  // One NUL where UTF-16 would have it: read as UTF-16, the text's bytes would pair into other
  // characters that no mask knows.
  write_file(dir / "notes/odd.bin", std::string("a\0", 2) + note);
  // Two stray bytes of a mark before ASCII text: the text is read as it is.
  write_file(dir / "notes/stray.txt", "\xFF\xFE" + note);
  write_file(dir / "notes/late.txt", repeat('a', 5000) + "\n" + wide(note, 2, false, false));
  write_file(dir / "models/wide.sql", wide("select 1 as id\n", 2, false, false));

  std::vector<Value> requests;
  const auto ask = [&](const std::string& name, const Value& args) {
    requests.push_back(fields({{"name", name}, {"args", args}}));
  };
  for (const Wide& w : wides) ask("read_project_file", fields({{"path", w.file}}));
  for (const char* binary : {"notes/blob.bin", "notes/odd.bin", "notes/late.txt"})
    ask("read_project_file", fields({{"path", binary}}));
  ask("read_project_file", fields({{"path", "notes/stray.txt"}}));
  ask("grep_project", fields({{"pattern", "F.A.L"}}));
  ask("grep_project", fields({{"pattern", "password"}}));
  ask("propose_file_edit", fields({{"path", "models/wide.sql"}, {"old_string", "select"}, {"new_string", "x"}}));
  std::string input;
  for (const Value& r : requests) input += qel::json_text(r) + "\n";
  const TempDir outside;
  write_file(outside / "in.jsonl", input);
  const auto done = qel::testing::run_toolcall(dir.path(), outside / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const std::vector<std::string> lines = qel::text::splitlines(done.out);
  ASSERT_EQ(lines.size(), requests.size()) << done.out;
  std::vector<Value> answers;
  for (const std::string& line : lines) answers.push_back(qel::parse_json(line));

  std::size_t at = 0;
  for (const Wide& w : wides) {
    const Value& read = answers[at++];
    EXPECT_EQ(content(read).value("content", ""), "user=reader\npassword=****\nport=5432\n") << w.file << read;
  }
  for (const char* binary : {"notes/blob.bin", "notes/odd.bin", "notes/late.txt"}) {
    EXPECT_EQ(content(answers[at++]).value("error", ""),
              "cannot read '" + std::string(binary) + "': " + std::string(maskview::NOT_TEXT));
  }
  EXPECT_EQ(content(answers[at++]).value("content", ""), "\uFFFD\uFFFDuser=reader\npassword=****\nport=5432\n");
  EXPECT_TRUE(content(answers[at++]).at("matches").empty()) << lines[at - 1];
  const Value found = content(answers[at++]).at("matches");
  ASSERT_EQ(found.size(), wides.size() + 1) << lines[at - 1];
  for (const Value& match : found) {
    EXPECT_EQ(match.at("line"), 2);
    EXPECT_EQ(match.at("text"), "password=****");
  }
  EXPECT_EQ(content(answers[at++]).value("error", ""),
            "cannot read 'models/wide.sql': " + std::string(maskview::NOT_TEXT));
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_FALSE(holds_secret_fragment(qel::text::replace_all(lines[i], "\\u0000", ""))) << lines[i];

  // Text that reaches the view with NULs between its letters, raw or escaped in JSON.
  const maskview::Masks masks(dir.path(), std::nullopt);
  const std::string spread = wide(PROFILE_PW, 2, false, false);
  EXPECT_EQ(masks.text("pw " + spread + " end").str(), "pw **** end");
  EXPECT_EQ(masks.value(fields({{"v", spread}})), fields({{"v", "****"}}));
  const std::string escaped = qel::json_text(fields({{"out", "pw " + spread}}));
  ASSERT_NE(escaped.find("\\u0000"), std::string::npos);
  EXPECT_EQ(masks.json(escaped), R"({"out": "pw ****"})");
}

#ifdef QEL_DBT_STANDIN

// A project whose helper macro reads env_var(n), and whose model builds a name with "~", may read
// any variable: the value it compiles, lands and fails on reaches neither a tool's answer (the
// compile, the compiled file, a search, the diagnosis of the failed run) nor the journal, in any
// form; the DuckDB file it landed in is no text and is not read.
TEST(MaskView, WhatAProjectReadsByNamesQelCannotTellIsMaskedEverywhere) {
  const std::string opaque = "Opq-Xv-8830-zeta";
  qel::testing::ShopProject shop;
  shop.project("model-paths: [models]\n").profile({{"dev", shop.duckdb_output()}});
  shop.file("macros/read_env.sql", "{% macro read_env(n) %}{{ env_var(n, 'none') }}{% endmacro %}\n");
  shop.model("o",
             "{{ config(materialized='table') }}\n"
             "select '{{ read_env('OPAQUE_X') }}' as o, '{{ env_var('OPAQ' ~ 'UE_X', '') }}' as p\n");
  EnvGuard env;
  for (const auto& [name, value] : shop.standins_env(QEL_DBT_STANDIN, QEL_SLING_STANDIN)) {
    if (value)
      env.set(name, *value);
    else
      env.unset(name);
  }
  env.set("OPAQUE_X", opaque);
  std::filesystem::create_directories(shop.tmp / "bin");
  std::filesystem::create_symlink(qel::testing::binary_dir() + "/bin/qel", shop.tmp / "bin/qel");
  env.set("PATH", shop.tmp / "bin" + ":/usr/bin:/bin");
  const auto qel_run = [&](const std::string& verb) {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel", verb};
    o.cwd = shop.dir;
    return qel::process::run(o);
  };
  const auto built = qel_run("build");
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  shop.model("f", "{{ config(materialized='table') }}\nselect cast('{{ read_env('OPAQUE_X') }}' as integer) as n\n");
  const auto failed = qel_run("build");
  ASSERT_NE(failed.code, 0) << failed.out << failed.err;

  std::string input;
  for (const Value& r :
       {fields({{"name", "diagnose_last_run"}, {"args", Value::object()}}),
        fields({{"name", "compile_project"}, {"args", Value::object()}}),
        fields({{"name", "read_project_file"}, {"args", fields({{"path", "target/compiled/shop/models/o.sql"}})}}),
        fields({{"name", "grep_project"}, {"args", fields({{"pattern", "Opq"}})}}),
        fields({{"name", "read_project_file"}, {"args", fields({{"path", "shop.duckdb"}})}})})
    input += qel::json_text(r) + "\n";
  write_file(shop.tmp / "in.jsonl", input);
  const auto done = qel::testing::run_toolcall(shop.dir, shop.tmp / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const std::vector<std::string> lines = qel::text::splitlines(done.out);
  ASSERT_EQ(lines.size(), 5u) << done.out;
  EXPECT_FALSE(content(qel::parse_json(lines[0])).at("failures").empty()) << lines[0];
  EXPECT_EQ(qel::parse_json(lines[1]).at("summary"), "compiled") << lines[1];
  EXPECT_NE(content(qel::parse_json(lines[2])).value("content", "").find("'****' as o, '****' as p"), std::string::npos)
      << lines[2];
  EXPECT_TRUE(content(qel::parse_json(lines[3])).at("matches").empty()) << lines[3];
  EXPECT_EQ(content(qel::parse_json(lines[4])).value("error", ""),
            "cannot read 'shop.duckdb': " + std::string(maskview::NOT_TEXT));
  std::string journal;
  for (const auto& e : std::filesystem::recursive_directory_iterator(shop / ".qel/executions"))
    if (e.is_regular_file()) journal += qel::testing::read_file(e.path().string());
  ASSERT_FALSE(journal.empty());
  for (const std::string& form : qel::testing::secret_forms(opaque)) {
    EXPECT_EQ(done.out.find(form), std::string::npos) << form << " in " << done.out;
    EXPECT_EQ(journal.find(form), std::string::npos) << form << " in the journal";
  }
}

#endif

// ------------------------------------------------------------------ the checks of the sources

// `source` split into its code (comments dropped, every string literal left empty) and the texts
// of its string literals (raw ones too), in order.
struct SourceParts {
  std::string code;
  std::vector<std::string> literals;
};
SourceParts split_source(const std::string& source) {
  SourceParts out;
  for (std::size_t i = 0; i < source.size();) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (source.compare(i, 2, "/*") == 0) {
      const std::size_t end = source.find("*/", i + 2);
      i = end == std::string::npos ? source.size() : end + 2;
      continue;
    }
    if (source.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
      const std::size_t open = source.find('(', i);
      const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = std::min(source.find(close, open), source.size());
      out.literals.push_back(source.substr(open + 1, end - open - 1));
      out.code += "\"\"";
      i = end == source.size() ? end : end + close.size();
      continue;
    }
    const char c = source[i];
    if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(source[i - 1]))))) {
      std::size_t j = i + 1;
      while (j < source.size() && source[j] != c) j += source[j] == '\\' ? 2 : 1;
      if (c == '"') out.literals.push_back(source.substr(i + 1, j - i - 1));
      out.code += c;
      out.code += c;
      i = j + 1;
      continue;
    }
    out.code += source[i++];
  }
  return out;
}

// The calls that read a file, a record, a log or a result raw, and the reads a file may make
// outside the view because nothing it reads reaches the model.
const std::vector<std::string> RAW_READERS = {
    "read_regular_text(", "files::read_text(", "ifstream",   "fopen(",        "::read(",
    "read_executions(",   "job_history(",      "list_jobs(", "run_chat_sql(", "process::run("};
const std::set<std::pair<std::string, std::string>> READS_NOT_SHOWN = {
    // The macros a proposal may call are read to judge what it reads; nothing of them is shown.
    {"parlex_secret_reads.cpp", "read_regular_text("},
    // APPLY of an edit reads the file to rewrite it; the text goes back to the file.
    {"parlex_proposals.cpp", "files::read_text("},
    // The web tools' pages come from public addresses and hold nothing of the project; their text
    // passes the masks with the answer.
    {"parlex_web.cpp", "process::run("},
};

// "file:line reader" for each raw read of `source` whose statement does not pass it to the view.
std::vector<std::string> raw_reads(const std::string& file, const std::string& source) {
  std::vector<std::string> out;
  const std::string code = split_source(source).code;
  for (const std::string& reader : RAW_READERS) {
    for (std::size_t at = code.find(reader); at != std::string::npos; at = code.find(reader, at + 1)) {
      if (READS_NOT_SHOWN.count({file, reader})) continue;
      const std::size_t from = code.find_last_of(";{}", at);
      const std::size_t to = code.find(';', at);
      const std::string statement = code.substr(from == std::string::npos ? 0 : from, to - from);
      if (statement.find("maskview::") != std::string::npos || statement.find("masks.") != std::string::npos) continue;
      const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
      out.push_back(file + ":" + std::to_string(line) + " " + reader);
    }
  }
  return out;
}

TEST(MaskView, EveryToolReadsFilesRecordsLogsAndResultsThroughTheView) {
  // The check finds a raw read, and lets one through the view pass.
  EXPECT_EQ(raw_reads("parlex_x.cpp",
                      "Value f() {\n  // files::read_text( in a comment\n"
                      "  const auto s = files::read_regular_text(p);\n}\n"),
            std::vector<std::string>{"parlex_x.cpp:3 read_regular_text("});
  EXPECT_TRUE(raw_reads("parlex_x.cpp", "x = call.masks.value(call.host.run_chat_sql(a,\n b));").empty());

  std::vector<std::string> found;
  qel::paths::walk(qel::testing::source_dir() + "/src/qel/portal", [&](qel::paths::WalkStep& step) {
    for (const std::string& f : step.files)
      if (qel::text::starts_with(f, "parlex_") && qel::text::ends_with(f, ".cpp"))
        for (std::string& hit : raw_reads(f, qel::testing::read_file(qel::paths::join(step.dir, f))))
          found.push_back(std::move(hit));
  });
  EXPECT_TRUE(found.empty()) << "read through qel::portal::maskview instead: " << qel::text::join(found, ", ");
}

TEST(MaskView, QelsOwnWordsPassTheMasksUnchanged) {
  // Every text of qel's own that a tool or the chat loop hands the model passes the masks: none
  // may read to them as a key and its value. The texts are the string literals of the tools, the
  // loop, the services they call and the error registry whose entries the diagnosis quotes.
  const std::vector<std::string> sources = {"src/qel/portal", "src/qel/utils/errors.cpp",
                                            "src/qel/metadata/builder.cpp"};
  std::vector<std::string> garbled;
  const auto scan = [&](const std::string& path) {
    for (const std::string& text : split_source(qel::testing::read_file(path)).literals) {
      // Patterns are no words, nor is the header that carries the model's key to its server.
      if (text.find("(?") != std::string::npos || text.find("\\s") != std::string::npos) continue;
      if (text == "Authorization: Bearer ") continue;
      if (qel::secrets::mask_shapes(text) != text) garbled.push_back(qel::paths::basename(path) + ": " + text);
    }
  };
  for (const std::string& rel : sources) {
    const std::string path = qel::testing::source_dir() + "/" + rel;
    if (qel::paths::is_file(path)) {
      scan(path);
      continue;
    }
    qel::paths::walk(path, [&](qel::paths::WalkStep& step) {
      for (const std::string& f : step.files)
        if (qel::text::ends_with(f, ".cpp") || qel::text::ends_with(f, ".hpp")) scan(qel::paths::join(step.dir, f));
    });
  }
  EXPECT_TRUE(garbled.empty()) << qel::text::join(garbled, "\n");
}

}  // namespace
