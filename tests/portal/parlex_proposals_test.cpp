/*
 * Checks how parlex proposals are stored, applied and dismissed, and which paths they may write. A
 * test makes a proposal with new_proposal, which puts it in the shared PROPOSALS store, and then
 * hands only its id to apply or dismiss_proposal. Path checks and text matching happen at apply,
 * so most tests set up files first, apply, and then look at the files, the returned record and the
 * events file. Refusals are compared as pairs of status and message. The store outlives a test, so
 * the fixture empties it before and after each one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "parlex_testing.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::portal::chat_common::ChatError;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::read_file;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// The files under a folder, relative, sorted.
std::vector<std::string> tree(const std::string& root) {
  // Nothing here sorts: the order is the one in which the walk reports folders and files. Only
  // files are collected, so an empty folder leaves no trace in the result.
  std::vector<std::string> out;
  qel::paths::walk(root, [&](qel::paths::WalkStep& s) {
    for (const auto& f : s.files) out.push_back(qel::paths::relpath(qel::paths::join(s.dir, f), root));
  });
  return out;
}

// Gives each test its own home folder and its own project folder, so that neither events nor
// models of one test can show up in another. HOME is redirected because events() reads the events
// file below it.
class Proposals : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path());
    // The store is global and earlier tests may have left entries; tests that count the snapshot
    // or expect it to be empty depend on this.
    parlex::PROPOSALS.clear();
    // No model-paths here, so the project starts with the default root, models.
    write_file(dir / "dbt_project.yml", "name: p\n");
  }
  void TearDown() override { parlex::PROPOSALS.clear(); }
  std::string pd() const { return dir.path(); }
  // Applies without a project index (the null first argument). A missing option is passed on as
  // nullopt, which a "choice" refuses and the other kinds tested here don't need.
  Value apply(const std::string& id, std::optional<std::string> option = std::nullopt) {
    return parlex::apply_proposal(nullptr, pd(), id, option);
  }
  // A file that does not exist reads as "", so comparing with "" is how the tests say that nothing
  // was recorded.
  std::string events() { return qel::files::try_read_text(home / ".qel/events.jsonl").value_or(""); }

  EnvGuard env;
  TempDir home;
  TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------- the jail

TEST_F(Proposals, JailPlacesAndConfinesProposedPaths) {
  const std::string P = pd();
  // Each row rewrites the project file, so a row depends on its own config and not on the rows
  // before it.
  struct Case {
    std::string config;  // dbt_project.yml ("-": none)
    std::string path;
    std::string want;  // the full path below P, or "!" and the refusal
  };
  // A path that does not begin with a model root gets the first root put in front: with [models,
  // marts], "marts/x.sql" stays as it is and "x.sql" becomes "models/x.sql". The comparison is
  // textual, so "./models/x.sql" ends as "models/models/x.sql". Any ".." is refused, even inside a
  // name such as "report..final.sql". A project file that is missing, unparsable or not a mapping
  // falls back to models.
  const std::vector<Case> cases = {
      {"name: p\n", "gold/fct.sql", "models/gold/fct.sql"},
      {"name: p\n", "models/gold/fct.sql", "models/gold/fct.sql"},
      {"model-paths: [warehouse/models]\n", "gold/fct.sql", "warehouse/models/gold/fct.sql"},
      {"model-paths: [warehouse/models]\n", "models/gold/fct.sql", "warehouse/models/gold/fct.sql"},
      {"model-paths: [models, marts]\n", "marts/x.sql", "marts/x.sql"},
      {"model-paths: [models, marts]\n", "x.sql", "models/x.sql"},
      {"name: p\n", "/gold/fct.sql", "models/gold/fct.sql"},
      {"name: p\n", "//gold/fct.sql", "models/gold/fct.sql"},
      {"name: p\n", "  gold/fct.sql \n", "models/gold/fct.sql"},
      {"name: p\n", "./models/x.sql", "models/models/x.sql"},
      {"name: p\n", "models/gold/", "models/gold"},
      {"name: p\n", "", "!writes are confined to the model paths: ['models']"},
      {"name: p\n", "models", "!writes are confined to the model paths: ['models']"},
      {"name: p\n", "../x.sql", "!bad path 'models/../x.sql'"},
      {"name: p\n", "a\\b.sql", "!bad path 'models/a\\b.sql'"},
      {"name: p\n", "a b.sql", "!bad path 'models/a b.sql'"},
      {"name: p\n", "a;b.sql", "!bad path 'models/a;b.sql'"},
      {"name: p\n", "a/../../etc/x", "!bad path 'models/a/../../etc/x'"},
      {"name: p\n", "report..final.sql", "!bad path 'models/report..final.sql'"},
      {"name: p\n", "données/é.sql", "models/données/é.sql"},
      {"model-paths: [/]\n", "x.sql", "!writes are confined to the model paths: ['']"},
      {"model-paths: [/models/]\n", "x.sql", "models/x.sql"},
      {"model-paths: ['', models]\n", "x.sql", "models/x.sql"},
      {"model-paths: []\nsource-paths: [src]\n", "x.sql", "src/x.sql"},
      {"-", "x.sql", "models/x.sql"},
      {"model-paths: [unclosed\n", "x.sql", "models/x.sql"},
      {"- a\n- b\n", "x.sql", "models/x.sql"},
      {"model-paths: [models, marts]\n", "etc/x", "models/etc/x"},
  };
  for (const auto& c : cases) {
    if (c.config == "-") {
      ::unlink((dir / "dbt_project.yml").c_str());
    } else {
      write_file(dir / "dbt_project.yml", c.config);
    }
    // want must not be empty, since front() needs a first character; the "!" is cut off again
    // before the message is compared.
    if (c.want.front() == '!') {
      EXPECT_EQ(refusal([&] { parlex::safe_models_path(P, c.path); }), std::make_pair(400, c.want.substr(1)))
          << c.config << c.path;
    } else {
      EXPECT_EQ(parlex::safe_models_path(P, c.path), P + "/" + c.want) << c.config << c.path;
    }
  }
  // With several roots the refusal lists them all, and a root itself is no valid target even when
  // it is not the first one.
  write_file(dir / "dbt_project.yml", "model-paths: [models, marts]\n");
  EXPECT_EQ(refusal([&] { parlex::safe_models_path(P, "marts"); }),
            std::make_pair(400, std::string("writes are confined to the model paths: ['models', 'marts']")));
}

TEST_F(Proposals, AFileThroughALinkOutOfTheModelRootsIsRefusedAndNothingIsWritten) {
  // The targets lie in a second temporary folder, so a write that followed a link would show up
  // there.
  TempDir outside;
  qel::paths::make_dirs(dir / "models");
  // Two kinds of link are needed: this one makes a whole folder reachable below models, the next
  // one a single file.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "models/out").c_str()), 0);
  write_file(outside / "existing.sql", "theirs\n");
  ASSERT_EQ(::symlink((outside / "existing.sql").c_str(), (dir / "models/leak.sql").c_str()), 0);
  for (const char* path : {"out/x.sql", "out/deep/er/x.sql", "out/existing.sql", "leak.sql"}) {
    // new_proposal takes the path unchecked; the refusal comes only from apply, when the links on
    // disk are resolved.
    const Value p = parlex::detail::new_proposal(
        "file", fields({{"path", path}, {"content", "select 1\n"}, {"label", "model file"}}));
    EXPECT_EQ(refusal([&] { apply(p["id"]); }),
              std::make_pair(400, std::string("writes are confined to the model paths: ['models']")))
        << path;
  }
  // The "out/deep/er" row would have left folders and a file here had anything been created before
  // the check.
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"existing.sql"});
  EXPECT_EQ(read_file(outside / "existing.sql"), "theirs\n");
  // A link that stays inside the roots is written through.
  qel::paths::make_dirs(dir / "models/real");
  ASSERT_EQ(::symlink((dir / "models/real").c_str(), (dir / "models/alias").c_str()), 0);
  const Value ok = parlex::detail::new_proposal("file", fields({{"path", "alias/y.sql"}, {"content", "y"}}));
  // The answer keeps the path as proposed, through the alias, while the text arrives in the folder
  // that the link points to.
  EXPECT_EQ(apply(ok["id"])["path"], "models/alias/y.sql");
  EXPECT_EQ(read_file(dir / "models/real/y.sql"), "y");
}

// ---------------------------------------------------------------- the store

TEST_F(Proposals, NewProposalHasARandomTwelveHexIdThenKindThenItsFields) {
  const qel::Regex hex12("^[0-9a-f]{12}$");
  std::set<std::string> ids;
  // Many rounds, because the ids are random: one call could not show a repeated id. The set drops
  // duplicates, so 200 distinct ids leave a size of 200.
  for (int i = 0; i < 200; ++i) {
    const Value p = parlex::detail::new_proposal("run", fields({{"command", "run"}, {"label", "qel run"}}));
    ASSERT_TRUE(hex12.fullmatch(p["id"].get<std::string>())) << p["id"];
    ids.insert(p["id"].get<std::string>());
    if (i == 0) {
      std::vector<std::string> keys;
      // Key order is part of the expectation: id and kind come first, then the fields in the order
      // they were handed over.
      for (const auto& [k, v] : p.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "command", "label"}));
    }
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(parlex::PROPOSALS.snapshot().size(), 200u);
}

TEST_F(Proposals, OfTwoThreadsApplyingOneIdExactlyOneObtainsIt) {
  // A race may not show in a single try, so it is run 100 times. Each round has its own file name,
  // which keeps a file of an earlier round out of the result.
  for (int round = 0; round < 100; ++round) {
    const Value p = parlex::detail::new_proposal(
        "file", fields({{"path", "r" + std::to_string(round) + ".sql"}, {"content", "x"}}));
    // Both threads add to these counters, hence atomics; they are read only after both joins.
    std::atomic<int> applied{0}, expired{0};
    auto racer = [&] {
      try {
        apply(p["id"]);
        ++applied;
      } catch (const ChatError& e) {
        // Only the 404 of an id already taken counts as the expected loss. A refusal with another
        // status leaves both counters alone and so fails the round below.
        if (e.status == 404) ++expired;
      }
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
    ASSERT_EQ(applied.load(), 1) << round;
    ASSERT_EQ(expired.load(), 1) << round;
  }
}

TEST_F(Proposals, ApplyTakesTheProposalOutEvenWhenItFailsAndRecordsOneEvent) {
  // The old text "xx" occurs twice, so the edit is refused with 409 after the proposal has been
  // found.
  write_file(dir / "models/a.sql", "xx xx");
  const Value p = parlex::detail::new_proposal("edit", fields({{"path", "a.sql"}, {"old", "xx"}, {"new", "y"}}));
  EXPECT_EQ(refusal([&] { apply(p["id"]); }).first, 409);
  // The second try gets 404 and not 409 again, which shows that the failed apply had already
  // removed the proposal.
  EXPECT_EQ(refusal([&] { apply(p["id"]); }),
            std::make_pair(404, std::string("proposal expired or unknown — ask Ozmer again")));
  EXPECT_EQ(events(), "");  // failures record nothing

  const Value f = parlex::detail::new_proposal("file", fields({{"path", "b.sql"}, {"content", "b"}}));
  apply(f["id"]);
  // This searches the raw line, so it depends on the order of the keys and on the space after each
  // colon and comma.
  EXPECT_NE(events().find(R"("tool": "file", "outcome": "applied")"), std::string::npos) << events();
  EXPECT_EQ(events().find(pd()), std::string::npos);  // never a path

  // new_proposal stores any kind; an unknown one is noticed only at apply, and by then it has left
  // the store like the others.
  const Value bad = parlex::detail::new_proposal("rm -rf", fields({}));
  EXPECT_EQ(refusal([&] { apply(bad["id"]); }), std::make_pair(400, std::string("unknown proposal kind 'rm -rf'")));
  EXPECT_TRUE(parlex::PROPOSALS.snapshot().empty());
}

TEST_F(Proposals, DismissWithAndWithoutAProjectFolder) {
  const Value a = parlex::detail::new_proposal("shell", fields({{"command", "touch x"}}));
  const Value b = parlex::detail::new_proposal("job", fields({{"name", "n"}, {"command", "run"}}));
  // An unknown id is answered just like a known one, but leaves no event.
  EXPECT_EQ(parlex::dismiss_proposal("nope", pd()), fields({{"dismissed", "nope"}}));
  EXPECT_EQ(events(), "");
  EXPECT_EQ(parlex::dismiss_proposal(a["id"], pd()), fields({{"dismissed", a["id"]}}));
  EXPECT_NE(events().find(R"("tool": "shell", "outcome": "rejected")"), std::string::npos);
  const std::string before = events();
  // Without a project folder the dismissal still removes the proposal but records nothing. The
  // second call passes an empty folder and an id that is already gone, and must not fail.
  parlex::dismiss_proposal(b["id"]);
  parlex::dismiss_proposal(b["id"], "");
  EXPECT_EQ(events(), before);
  EXPECT_EQ(refusal([&] { apply(a["id"]); }).first, 404);
  EXPECT_EQ(refusal([&] { apply(b["id"]); }).first, 404);
  // The shell proposal was only stored and dismissed; a file x would mean that its command had
  // run.
  EXPECT_FALSE(qel::paths::exists(dir / "x"));
}

TEST_F(Proposals, AnUnwritableEventsFileChangesNoDecision) {
  // Appending to this path must fail, yet both apply and dismiss have to give their usual answers.
  qel::paths::make_dirs(home / ".qel/events.jsonl");  // a folder where the file goes
  const Value f = parlex::detail::new_proposal("file", fields({{"path", "a.sql"}, {"content", "a"}}));
  const Value r = apply(f["id"]);
  EXPECT_EQ(r["applied"], f["id"]);
  const Value d = parlex::detail::new_proposal("file", fields({{"path", "b.sql"}, {"content", "b"}}));
  EXPECT_EQ(parlex::dismiss_proposal(d["id"], pd()), fields({{"dismissed", d["id"]}}));
}

// ---------------------------------------------------------------- "file" and "edit"

TEST_F(Proposals, FileCreatesFoldersThenMovesTheOldFileToItsBackup) {
  // The optional "-1" is for a backup name that is already taken: of two backups with the same 14
  // digits, the second needs another name or it would replace the first.
  const qel::Regex backup_name(R"(^models/gold/fct\.sql\.\d{14}(-1)?\.bak$)");
  const Value first = parlex::detail::new_proposal("file", fields({{"path", "gold/fct.sql"}, {"content", "one\n"}}));
  const Value r1 = apply(first["id"]);
  // The backup is null because there was no earlier file to move aside; gold was created on the
  // way.
  EXPECT_EQ(r1,
            fields({{"applied", first["id"]}, {"kind", "file"}, {"path", "models/gold/fct.sql"}, {"backup", nullptr}}));
  EXPECT_EQ(read_file(dir / "models/gold/fct.sql"), "one\n");

  // Two APPLYs within one second keep both old texts.
  ::chmod((dir / "models/gold/fct.sql").c_str(), 0640);
  // Collected in order: backups[0] holds the text before "two" was written, backups[1] the text
  // before "three".
  std::vector<std::string> backups;
  for (const char* content : {"two\n", "three\n"}) {
    const Value p =
        parlex::detail::new_proposal("file", fields({{"path", "models/gold/fct.sql"}, {"content", content}}));
    const Value r = apply(p["id"]);
    ASSERT_TRUE(backup_name.fullmatch(r["backup"].get<std::string>())) << r;
    backups.push_back(r["backup"]);
  }
  EXPECT_EQ(read_file(dir / "models/gold/fct.sql"), "three\n");
  EXPECT_EQ(read_file(dir / backups[0]), "one\n");
  EXPECT_EQ(read_file(dir / backups[1]), "two\n");
  struct stat st {};
  ::stat((dir / "models/gold/fct.sql").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file takes the old one's mode

  // A folder at the path is moved aside whole.
  write_file(dir / "models/dir.sql/inner.txt", "kept");
  // The backup is a rename of whatever lies at the path, so for a folder the backup name is a
  // folder too and inner.txt is found below it.
  const Value d = parlex::detail::new_proposal("file", fields({{"path", "dir.sql"}, {"content", "file now"}}));
  const Value rd = apply(d["id"]);
  EXPECT_EQ(read_file(dir / "models/dir.sql"), "file now");
  EXPECT_EQ(read_file(dir / (rd["backup"].get<std::string>() + "/inner.txt")), "kept");

  // A refused path writes nothing, not even folders.
  const Value bad = parlex::detail::new_proposal("file", fields({{"path", "new/../../x.sql"}, {"content", "x"}}));
  // The path starts with a folder that does not exist. If folders were made before the path was
  // checked, models/new would be left behind.
  EXPECT_EQ(refusal([&] { apply(bad["id"]); }).first, 400);
  EXPECT_FALSE(qel::paths::exists(dir / "models/new"));
}

TEST_F(Proposals, AWriteFailingUnderAFileSizeLimitKeepsTheOldFile) {
  write_file(dir / "models/big.sql", "old text\n");
  // The content of 65536 bytes is well above the 4096 byte limit set below, so the write has to
  // fail partway.
  const Value p =
      parlex::detail::new_proposal("file", fields({{"path", "big.sql"}, {"content", std::string(64 * 1024, 'x')}}));
  // By default this signal ends the process when the limit is passed. Ignored, it lets the write
  // return an error, which apply can then report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit low = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again without extra rights.
  low.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // The outcome is kept in a flag and checked after the limit has been restored, so that the
  // checks and their output do not run under the low limit.
  bool failed = false;
  try {
    apply(p["id"]);
  } catch (const qel::files::FileError&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(failed);
  EXPECT_EQ(read_file(dir / "models/big.sql"), "old text\n");
}

TEST_F(Proposals, EditReplacesTheOneOccurrenceOrRefusesAndLeavesTheFile) {
  // A status of 0 stands for an edit that applies; want is then the new text, otherwise it is the
  // refusal message.
  struct Case {
    std::string text, old, replacement;
    int status;
    std::string want;  // the file after, or the refusal
  };
  // In "aaa" the search for "aa" matches at 0 and goes on at 2, where only one "a" is left. That
  // is one match, and replacing it gives "ba".
  const std::vector<Case> cases = {
      {"select a from t", "a", "b", 0, "select b from t"},
      {"aaa", "aa", "b", 0, "ba"},  // counted without overlap: once
      {"x = 1; x = 1", "x = 1", "y", 409, "the target text is no longer unique — ask Ozmer for a more specific edit"},
      {"select 1", "gone", "y", 409, "the file changed since the proposal — the target text is gone; ask again"},
  };
  for (const auto& c : cases) {
    write_file(dir / "models/e.sql", c.text);
    // content and label are only for display: the file ends up with old replaced by new, and
    // "diff" never reaches it.
    const Value p = parlex::detail::new_proposal("edit", fields({{"path", "e.sql"},
                                                                 {"old", c.old},
                                                                 {"new", c.replacement},
                                                                 {"content", "diff"},
                                                                 {"label", "targeted edit"}}));
    if (c.status) {
      EXPECT_EQ(refusal([&] { apply(p["id"]); }), std::make_pair(c.status, c.want));
      EXPECT_EQ(read_file(dir / "models/e.sql"), c.text);
    } else {
      const Value r = apply(p["id"]);
      EXPECT_EQ(r["path"], "models/e.sql");
      EXPECT_EQ(read_file(dir / "models/e.sql"), c.want);
      EXPECT_EQ(read_file(dir / r["backup"].get<std::string>()), c.text);
    }
  }
  // Taken after the loop, so it holds e.sql and its backups; the failed edit must add neither a
  // file nor a backup to it.
  const auto before = tree(dir / "models");
  const Value gone = parlex::detail::new_proposal("edit", fields({{"path", "gone.sql"}, {"old", "a"}, {"new", "b"}}));
  EXPECT_EQ(refusal([&] { apply(gone["id"]); }),
            std::make_pair(404, std::string("cannot read 'gone.sql': No such file or directory")));
  EXPECT_EQ(tree(dir / "models"), before);
}

// A model that is a hard link to a file outside the project: "file" and "edit" leave the outside
// file as it was (the old file becomes the backup, the new text a new file); "choice", whose
// repairs rewrite in place, refuses and writes nothing.
TEST_F(Proposals, AHardLinkOutOfTheProjectKeepsItsText) {
  TempDir outside;
  // One text serves all three kinds: "select 1" is what the edit looks for, and target='pg' is
  // what the choice would drop.
  const std::string old_text = "{{ config(materialized='table', target='pg') }}\nselect 1\n";
  const Value choice_fields =
      fields({{"options", Value::parse(R"([{"id": "drop"}])")},
              {"resolver", fields({{"kind", "target_on_standard"}, {"path", "models/x.sql"}})}});
  struct Case {
    const char* kind;
    Value fields;
    std::optional<std::string> option;
    std::string after;  // the model's text after APPLY, or the refusal
  };
  const std::vector<Case> cases = {
      {"file", fields({{"path", "x.sql"}, {"content", "select 2\n"}}), std::nullopt, "select 2\n"},
      {"edit", fields({{"path", "x.sql"}, {"old", "select 1"}, {"new", "select 2"}}), std::nullopt,
       "{{ config(materialized='table', target='pg') }}\nselect 2\n"},
      {"choice", choice_fields, "drop", "models/x.sql has other hard links; APPLY would change them too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Starting each row with an empty folder removes the old x.sql, without which link() would
    // fail because the name exists, and the backups, which would upset the tree check.
    std::filesystem::remove_all(dir / "models");
    qel::paths::make_dirs(dir / "models");
    write_file(outside / "shared.sql", old_text);
    // Both names now mean the same inode, so writing in place through one would change the other.
    // link() needs both temporary folders on one file system.
    ASSERT_EQ(::link((outside / "shared.sql").c_str(), (dir / "models/x.sql").c_str()), 0);
    const Value p = parlex::detail::new_proposal(c.kind, c.fields);
    if (std::string(c.kind) == "choice") {
      EXPECT_EQ(refusal([&] { apply(p["id"], c.option); }), std::make_pair(409, c.after));
      EXPECT_EQ(read_file(dir / "models/x.sql"), old_text);
      // A refused choice leaves no backup either: x.sql is still the only name in the folder.
      EXPECT_EQ(tree(dir / "models"), std::vector<std::string>{"x.sql"});
    } else {
      const Value r = apply(p["id"], c.option);
      EXPECT_EQ(read_file(dir / "models/x.sql"), c.after);
      EXPECT_EQ(read_file(dir / r["backup"].get<std::string>()), old_text);
      struct stat st {};
      ::stat((dir / "models/x.sql").c_str(), &st);
      // A link count of 1 shows that x.sql is a new file. The inode shared with the outside file
      // now goes by the backup's name.
      EXPECT_EQ(st.st_nlink, 1u);
    }
    EXPECT_EQ(read_file(outside / "shared.sql"), old_text);
    EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"shared.sql"});
  }
}

// ---------------------------------------------------------------- "choice"

TEST_F(Proposals, ChoiceRunsTheRepairOfItsResolverKind) {
  const std::string model = "{{ config(materialized='table', target='pg') }}\nselect 1\n";
  write_file(dir / "models/m.sql", model);
  const Value options = Value::parse(R"([{"id": "federate", "label": "land it"}, {"id": "drop"}])");
  const Value p = parlex::detail::new_proposal(
      "choice", fields({{"label", "target on a standard model"},
                        {"options", options},
                        {"resolver", fields({{"kind", "target_on_standard"}, {"path", "models/m.sql"}})}}));
  // A pick that was not offered is refused before the proposal is taken out, unlike a failed edit.
  // That is why the same id can be tried without an option and then applied with "drop".
  EXPECT_EQ(refusal([&] { apply(p["id"], "move"); }),
            std::make_pair(400, std::string("pick one of the offered choices")));
  EXPECT_EQ(refusal([&] { apply(p["id"]); }).first, 400);  // still there, no option
  const Value r = apply(p["id"], "drop");
  EXPECT_EQ(r, fields({{"applied", p["id"]},
                       {"kind", "choice"},
                       {"path", "models/m.sql"},
                       {"note", "target= dropped — runs on the default target"}}));
  // The comma before target= goes with it, so the config call stays valid.
  EXPECT_EQ(read_file(dir / "models/m.sql"), "{{ config(materialized='table') }}\nselect 1\n");

  write_file(dir / "models/b.sql", "{{ config(materialized='tabel') }}\nselect 1\n");
  const Value bm = parlex::detail::new_proposal(
      "choice", fields({{"options", Value::parse(R"([{"id": "table"}])")},
                        {"resolver", fields({{"kind", "bad_mat"}, {"path", "models/b.sql"}})}}));
  // The picked id is itself the new value: "table" replaces the misspelt 'tabel'.
  EXPECT_EQ(apply(bm["id"], "table")["note"], "materialized='table'");

  write_file(dir / "models/sources.yml", "version: 2\nsources:\n  - name: raw\n    tables:\n      - name: t\n");
  // Here the picked id is the connection name, and the resolver's source says which entry of the
  // YAML gets it.
  const Value mc = parlex::detail::new_proposal(
      "choice",
      fields(
          {{"options", Value::parse(R"([{"id": "pg"}])")},
           {"resolver", fields({{"kind", "missing_connection"}, {"path", "models/sources.yml"}, {"source", "raw"}})}}));
  EXPECT_EQ(apply(mc["id"], "pg")["note"], "config.meta.connection: pg added");
  EXPECT_NE(read_file(dir / "models/sources.yml").find("connection: pg"), std::string::npos);

  // defederate takes "table" and "duckdb" when the resolver names none, whatever was picked.
  write_file(dir / "models/f.sql", "{{ config(materialized='f_table') }}\nselect 1\n");
  auto& lanes = qel::cli::vetmark::detail::defederate_lanes();
  // The hooks are shared by the whole process, so a copy is kept and put back after the call.
  const auto saved = lanes;
  std::string asked_to;
  // Answers yes without checking any SQL, and notes the dialect it was asked about. It refers to
  // the local asked_to, so it must be gone before this test ends.
  lanes.valid_in_dialect = [&](const std::string&, const std::string&, const std::string& to) {
    asked_to = to;
    return true;
  };
  const Value df = parlex::detail::new_proposal(
      "choice", fields({{"options", Value::parse(R"([{"id": "x"}])")},
                        {"resolver", fields({{"kind", "defederate"}, {"path", "models/f.sql"}})}}));
  EXPECT_EQ(apply(df["id"], "x")["note"], "standard 'table' now — SQL in duckdb, builds in-place, zero data movement");
  lanes = saved;
  EXPECT_EQ(asked_to, "duckdb");

  // No resolver at all gives the kind 'None' in the message.
  const Value nokind = parlex::detail::new_proposal("choice", fields({{"options", Value::parse(R"([{"id": "x"}])")}}));
  EXPECT_EQ(refusal([&] { apply(nokind["id"], "x"); }),
            std::make_pair(400, std::string("unknown choice resolver 'None'")));

  // The repair's path must stay in the project.
  TempDir outside;
  write_file(outside / "m.sql", model);
  // A repair's path is held to the project as a whole and not to the model roots, hence a
  // different message from that of the "file" kind.
  const Value out = parlex::detail::new_proposal(
      "choice", fields({{"options", Value::parse(R"([{"id": "drop"}])")},
                        {"resolver", fields({{"kind", "target_on_standard"}, {"path", outside / "m.sql"}})}}));
  EXPECT_EQ(refusal([&] { apply(out["id"], "drop"); }),
            std::make_pair(400, std::string("writes are confined to the project")));
  EXPECT_EQ(read_file(outside / "m.sql"), model);
}
