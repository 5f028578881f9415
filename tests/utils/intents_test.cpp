#include "qel/utils/intents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "support/testing.hpp"

namespace intents = qel::utils::intents;
using qel::Value;
using qel::testing::TempDir;

namespace {

std::vector<std::string> names_of(const std::vector<intents::Left>& left) {
  std::vector<std::string> out;
  for (const auto& l : left) out.push_back(l.intent["what"].get<std::string>());
  return out;
}

}  // namespace

// An intent lives from before a change to after its records, readable by its owner alone; only
// the intents of owners that have ended are left behind for the next run, oldest first.
TEST(Intents, OnlyThoseOfEndedOwnersAreLeftBehind) {
  TempDir tmp;
  const std::string project = tmp / "p";
  EXPECT_FALSE(intents::any(project));
  const std::string own = intents::begin(project, "drop", Value{{"what", "own"}, {"state", "dropping"}});
  EXPECT_TRUE(intents::any(project));
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  intents::update(own, Value{{"state", "dropped"}});
  const Value read = qel::parse_json(qel::files::read_regular_text(own));
  EXPECT_EQ(read["state"], "dropped");
  EXPECT_EQ(read["what"], "own");
  EXPECT_EQ(read["kind"], "drop");

  const intents::Owner me = intents::this_process();
  const long long gone = qel::testing::ended_pid();
  struct Case {
    const char* what;
    intents::Owner owner;
    const char* kind;
    bool left;
  };
  const std::vector<Case> cases = {
      {"ended", {me.host, gone, 0}, "drop", true},
      {"pid reused", {me.host, me.pid, me.started + 1}, "drop", true},
      {"other host", {me.host + "-elsewhere", gone, 0}, "drop", false},
      {"no pid", {me.host, 0, 0}, "drop", false},
      {"other kind", {me.host, gone, 0}, "dbt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Value intent{{"kind", c.kind},
                 {"owner", Value{{"host", c.owner.host}, {"pid", c.owner.pid}, {"started", c.owner.started}}},
                 {"what", c.what}};
    qel::testing::write_file(intents::intents_dir(project) + "/drop-00000000000000" + std::to_string(++n) + "-x.json",
                             qel::json_text(intent));
  }
  qel::testing::write_file(intents::intents_dir(project) + "/drop-000000000000009-y.json", "{not json");
  EXPECT_EQ(names_of(intents::left_behind(project, "drop")), (std::vector<std::string>{"ended", "pid reused"}));
  // A staging intent names its owner in its own flat members.
  EXPECT_TRUE(intents::ended(*intents::owner_of(Value{{"owner", gone}, {"host", me.host}, {"owner_started", 0}})));
  EXPECT_FALSE(intents::ended(me));

  intents::complete(own);
  intents::complete(own);  // already gone is fine
  EXPECT_FALSE(std::filesystem::exists(own));
}

// The temporary file of an intent's write that a writer killed midway left is removed by the next
// look at the folder once that writer has ended, never one whose writer lives, another machine's,
// or one that names no writer.
TEST(Intents, TheTemporaryFilesOfEndedWritersAreSwept) {
  TempDir tmp;
  const std::string proj = tmp / "proj";
  const std::string dir = intents::intents_dir(proj);
  std::filesystem::create_directories(dir);
  const auto me = intents::this_process();
  const std::string mark = qel::hash::sha256_hex(me.host).substr(0, 8);
  const std::string ended = ".drop-000001-x.json.tmp-" + std::to_string(qel::testing::ended_pid()) + "." +
                            std::to_string(me.started) + "." + mark + "-Ab12Cd";
  const std::string live =
      ".drop-000002-x.json.tmp-" + std::to_string(me.pid) + "." + std::to_string(me.started) + "." + mark + "-Ef34Gh";
  const std::string elsewhere =
      ".drop-000003-x.json.tmp-" + std::to_string(qel::testing::ended_pid()) + ".1.00000000-Ij56Kl";
  const std::string untagged = ".drop-000004-x.json.tmp-Mn78Op";
  for (const auto& name : {ended, live, elsewhere, untagged}) qel::testing::write_file(dir + "/" + name, "{");
  EXPECT_FALSE(intents::any(proj)) << "a temporary file is no intent";
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + ended));
  for (const auto& name : {live, elsewhere, untagged}) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;

  // An intent written and updated leaves no temporary file behind.
  const std::string path = intents::begin(proj, "drop", Value{{"what", "a"}});
  intents::update(path, Value{{"state", "dropped"}});
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
}

// An intent damaged after it was written whole (not JSON, no object, another kind than its name's,
// no owner) can never be settled: the next look sets it aside under a name no look reads again,
// its bytes kept, and says so once in one warning line naming it and what it may have owed; an
// intent of an ended owner beside it is left behind as ever.
TEST(Intents, ADamagedIntentIsSetAsideAndSaidOnce) {
  TempDir tmp;
  const std::string project = tmp / "p";
  const std::string dir = intents::intents_dir(project);
  const intents::Owner me = intents::this_process();
  const Value ended_owner{{"host", me.host}, {"pid", qel::testing::ended_pid()}, {"started", 0}};
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;
  };
  const std::vector<Case> damaged = {
      {"drop-000000000000001-a.json", "{not json", "it is not JSON"},
      {"drop-000000000000002-b.json", "[1, 2]", "it is no JSON object"},
      {"drop-000000000000003-c.json", qel::json_text(Value{{"kind", "dbt"}, {"owner", ended_owner}}),
       "its \"kind\" is not \"drop\""},
      {"drop-000000000000004-d.json", qel::json_text(Value{{"kind", "drop"}, {"what", "x"}}), "it names no owner"},
      {"dbt-000000000000005-e.json", "", "it is not JSON"},
  };
  for (const auto& c : damaged) qel::testing::write_file(dir + "/" + c.name, c.bytes);
  qel::testing::write_file(dir + "/drop-000000000000009-z.json",
                           qel::json_text(Value{{"kind", "drop"}, {"owner", ended_owner}, {"what", "ended"}}));

  qel::log::Capture capture;
  for (int look = 0; look < 2; ++look) {
    EXPECT_EQ(names_of(intents::left_behind(project, "drop")), std::vector<std::string>{"ended"}) << look;
    EXPECT_TRUE(intents::left_behind(project, "dbt").empty());
  }
  const auto lines = capture.texts("qel.utils.intents");
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + c.name));
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (qel::text::starts_with(e.path().filename().string(), c.name + ".damaged-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(qel::testing::read_file(aside[0]), c.bytes);
    const std::string line = "The intent " + dir + "/" + c.name + " cannot be read (" + c.why + "): set aside as " +
                             qel::paths::basename(aside[0]) + ". ";
    const auto said = std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return qel::text::starts_with(l, line); });
    EXPECT_EQ(said, 1) << qel::text::join(lines, "\n");
  }
  EXPECT_EQ(lines.size(), damaged.size());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    const bool dbt = l.find("/dbt-") != std::string::npos;
    EXPECT_NE(l.find(dbt ? "What the dbt run it stood for built may be missing from the materialization ledger"
                         : "The retract's drop it stood for may have left entries"),
              std::string::npos)
        << l;
  }
}
