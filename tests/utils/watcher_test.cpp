#include "qel/utils/watcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::watcher::ProjectWatcher;

// Each state of dbt_project.yml as the portal's health shows it: the models counted under the
// file's own model paths, or the refusal with its class and the reader's words. A broken parse
// keeps the last good count.
TEST(ProjectWatcher, RefreshShowsTheProjectFilesHealth) {
  TempDir dir;
  const std::string file = dir / "dbt_project.yml";
  write_file(dir / "models/a.sql", "select 1\n");
  write_file(dir / "marts/b.sql", "select 1\n");
  write_file(dir / "marts/c.sql", "select 1\n");
  struct Case {
    const char* text;  // nullptr: no file; "<dir>": a folder in its place
    const char* state;
    long long models;
    const char* cls;
    std::string message;
  };
  const Case cases[] = {
      {"name: p\n", "ok", 1, nullptr, ""},
      {"name: p\r\nmodel-paths: [marts]\r\n", "ok", 2, nullptr, ""},
      {nullptr, "broken", 2, "FileError", file + ": No such file or directory"},
      {"name: p\n", "ok", 1, nullptr, ""},
      {"<dir>", "broken", 1, "FileError", file + ": Is a directory"},
      {"- a\n", "broken", 1, "ParseError", "dbt_project.yml is not a mapping"},
      {"", "broken", 1, "ParseError", "dbt_project.yml is not a mapping"},
      {"name: p\xff\n", "broken", 1, "ParseError", file + ": not valid UTF-8 text"},
  };
  ProjectWatcher watcher(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    std::filesystem::remove_all(file);
    if (c.text && std::string(c.text) == "<dir>")
      std::filesystem::create_directories(file);
    else if (c.text)
      write_file(file, c.text);
    const auto state = watcher.refresh();
    EXPECT_EQ(state->state, c.state);
    EXPECT_EQ(state->model_count, c.models);
    if (c.cls) {
      EXPECT_EQ(state->error.at("cls"), c.cls);
      EXPECT_EQ(state->error.at("file"), "dbt_project.yml");
      EXPECT_EQ(state->error.at("message"), c.message);
    } else {
      EXPECT_TRUE(state->error.is_null()) << qel::json_text(state->error);
    }
  }
  // A file that is not YAML is refused with the parser's words after its path.
  write_file(file, "name: [p\n");
  const auto state = watcher.refresh();
  EXPECT_EQ(state->state, "broken");
  EXPECT_EQ(state->error.at("cls"), "ParseError");
  EXPECT_EQ(qel::value_text(state->error.at("message")).rfind(file + ": ", 0), 0u) << qel::json_text(state->error);
}
