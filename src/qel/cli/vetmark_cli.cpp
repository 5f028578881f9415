// The verbs of the configuration pass: `qel vetmark` (report), `qel config-fix` (repair, with
// numbered choices on a terminal) and `qel clean-bak-files` (remove the system's backups).
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>

#include "qel/cli/flip_target.hpp"
#include "qel/cli/parse.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/args.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/federation/roles.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::vetmark {

using namespace detail;

// ---------------------------------------------------------------- backup cleaning

namespace {

// The system's own backup names: "<file>.YYYYmmdd-HHMMSS.bak" (the repairs, the scaffold) or
// "<file>.YYYYmmddHHMMSS.bak" (applied proposals), either with the "-N" of a never-overwriting
// backup before ".bak".
const Regex& own_backup() {
  static const Regex re(R"re(\.[0-9]{8}-?[0-9]{6}(?:-[0-9]+)?\.bak$)re");
  return re;
}

}  // namespace

void detail::require_project_dir(const std::string& project_dir) {
  if (paths::is_dir(project_dir)) return;
  files::FileError e(project_dir + ": " + errno_text(paths::lexists(project_dir) ? ENOTDIR : ENOENT));
  e.err = paths::lexists(project_dir) ? ENOTDIR : ENOENT;
  throw e;
}

Value run_clean_bak(const std::string& project_dir, bool dry_run,
                    const std::function<void(const std::string&)>& on_taken) {
  std::vector<std::string> removed;
  long long bytes = 0;
  paths::walk(project_dir, [&](paths::WalkStep& step) {
    step.dirs.erase(std::remove(step.dirs.begin(), step.dirs.end(), ".git"), step.dirs.end());
    for (const auto& name : step.files) {
      if (!own_backup().contains(name)) continue;
      const std::string path = paths::join(step.dir, name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) throw Error(path + ": " + errno_text(errno));
      bytes += static_cast<long long>(st.st_size);
      const std::string rel = paths::relpath(path, project_dir);
      if (!dry_run && ::unlink(path.c_str()) != 0) throw Error(path + ": " + errno_text(errno));
      removed.push_back(rel);
      if (on_taken) on_taken(rel);
    }
  });
  Value out = Value::object();
  out["removed"] = removed;
  out["count"] = removed.size();
  out["bytes"] = bytes;
  out["dry_run"] = dry_run;
  return out;
}

namespace {

// bytes / 1024 with one digit after the point, an exact tie going to the even digit.
std::string kilobytes(long long bytes) {
  const long long tenths_num = bytes * 10;
  long long q = tenths_num / 1024;
  const long long r = tenths_num % 1024;
  if (r * 2 > 1024 || (r * 2 == 1024 && q % 2 == 1)) ++q;
  return std::to_string(q / 10) + "." + std::to_string(q % 10);
}

}  // namespace

int clean_bak_cli(const std::vector<std::string>& argv) {
  args::ArgumentParser p(
      "Remove the timestamped .bak files QEL's fixers left in your model folders (vetmark, "
      "applied proposals) — for when you trust the changes. Only QEL's own "
      "<name>.YYYYmmdd-HHMMSS.bak pattern is touched.",
      "qel clean-bak-files");
  p.add_argument({"--dry-run"}).action(args::Action::StoreTrue).help("list what would be removed");
  args::add_project_dir(p, args::ProjectDir::Unset);
  const args::Namespace ns = p.parse_args(argv);
  const bool dry_run = ns.flag("dry_run");
  const std::string verb = dry_run ? "would remove" : "removed";
  Value result;
  try {
    const std::string project_dir = paths::abspath(utils::siteprefs::find_project_dir(ns.opt_str("project_dir")));
    require_project_dir(project_dir);
    result = run_clean_bak(project_dir, dry_run, [&](const std::string& rel) {
      std::cout << "  " << verb << "  " << rel << "\n" << std::flush;
    });
  } catch (const std::exception& e) {
    std::cerr << "clean-bak-files: " << e.what() << "\n";
    return 1;
  }
  const long long count = result["count"].get<long long>();
  std::string line = std::to_string(count) + " .bak file(s)";
  if (count > 0) line += ", " + kilobytes(result["bytes"].get<long long>()) + " KB";
  if (dry_run) {
    line += " — dry run, nothing removed";
  } else {
    line += count > 0 ? " removed" : " found";
  }
  std::cout << line << "\n";
  return 0;
}

// ---------------------------------------------------------------- printers

namespace {

const char* vetmark_mark(const std::string& tier) {
  if (tier == "fixed") return "🔧";
  if (tier == "suggest") return "💡";
  if (tier == "info") return "ℹ ";
  if (tier == "manual") return "✋";
  return "•";
}

void print_finding(const char* mark, const Value& f) {
  std::cout << mark << " " << value_text(f["model"]) << "\n"
            << "    " << value_text(f["issue"]) << "\n"
            << "    " << value_text(f["action"]) << "\n";
}

const char* const NOTHING_TO_DO = "Every config tells the truth — nothing to do.";

}  // namespace

void detail::print_checkup(const Value& out) {
  if (out["results"].empty()) {
    std::cout << NOTHING_TO_DO << "\n";
    return;
  }
  for (const auto& f : out["results"]) print_finding(vetmark_mark(value_text(f["tier"])), f);
  const std::string fixed = text_form(out["fixed"]);
  std::cout << "\n"
            << fixed << " repairable, " << text_form(out["suggested"]) << " suggested, " << text_form(out["info"])
            << " informational (default target: " << value_text(out["default_target"]) << ")\n"
            << "vetmark only REPORTS — nothing was written.\n";
  if (out["fixed"] != 0) {
    std::cout << "`qel config-fix` repairs the " << fixed << " provable one(s), each file keeping a .bak.\n";
  }
}

void detail::print_fix(const Value& out) {
  std::set<std::string> repaired;
  if (!out["dry_run"].get<bool>()) {
    if (const auto a = out.find("applied"); a != out.end() && a->is_array()) {
      for (const auto& m : *a) repaired.insert(value_text(m));
    }
  }
  if (out["results"].empty()) {
    std::cout << NOTHING_TO_DO << "\n";
    return;
  }
  for (const auto& f : out["results"]) {
    const std::string tier = value_text(f["tier"]);
    const char* mark = vetmark_mark(tier);
    if (tier == "fixed") mark = repaired.count(value_text(f["model"])) ? "✅" : "🔧";
    print_finding(mark, f);
  }
  std::cout << "\n"
            << text_form(out["fixed_files"]) << " fixed, " << text_form(out["suggested"]) << " suggested, "
            << text_form(out["info"]) << " informational (default target: " << value_text(out["default_target"])
            << ")\n";
  if (out["dry_run"].get<bool>() && out["fixed_files"] != 0) {
    std::cout << "dry run — nothing written\n";
  }
  if (const auto rs = out.find("refused_settings"); rs != out.end() && rs->is_array()) {
    for (const auto& line : *rs) std::cerr << "config-fix: " << value_text(line) << "\n";
  }
  if (const auto nr = out.find("needs_reflip"); nr != out.end() && nr->is_array() && !nr->empty()) {
    std::cout << "\n⚠️  these changed ROLE, so their SQL is now in the wrong dialect — config-fix "
                 "owns configs, flip owns transpilation (ruling 239):\n";
    for (const auto& m : *nr) std::cout << "      • " << value_text(m) << "\n";
  }
}

// ---------------------------------------------------------------- interactive resolver

bool detail::is_tty() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

namespace {

enum class LineRead { Line, End, Interrupted };

// One line of standard input, asked for by `prompt`. SIGINT is claimed from the dispatcher before
// the prompt shows and until the line is read, and wakes the wait through a pipe instead of ending
// the process: a Ctrl-C the moment the prompt shows skips like any other.
LineRead read_line(std::string& line, const std::string& prompt) {
  static std::string pending;  // bytes read past the last line break
  // Once input has ended (a closed pipe, Ctrl-D on a terminal) every later prompt skips at once.
  static bool ended = false;
  line.clear();
  int wake[2];
  if (ended || ::pipe(wake) != 0) {
    std::cout << prompt << std::flush;
    return LineRead::End;
  }
  LineRead result = LineRead::End;
  {
    utils::interrupt::SigintClaim claim([fd = wake[1]] {
      const char b = 1;
      [[maybe_unused]] const auto n = ::write(fd, &b, 1);
    });
    std::cout << prompt << std::flush;
    for (;;) {
      if (const auto nl = pending.find('\n'); nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        result = LineRead::Line;
        break;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        result = LineRead::Interrupted;
        break;
      }
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pending.clear();
        ended = true;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return result;
}

}  // namespace

std::optional<std::size_t> detail::ask_choice(const std::vector<std::string>& options) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    std::cout << "    [" << i + 1 << "] " << options[i] << "\n";
  }
  std::cout << "    [Enter] skip — leave as is\n";
  std::string answer;
  if (read_line(answer, "    > ") != LineRead::Line) {
    std::cout << "\n";
    return std::nullopt;
  }
  answer = text::strip(answer);
  if (answer.empty() || answer.size() > 18 || answer.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(answer);
  if (value < 1 || value > static_cast<long long>(options.size())) return std::nullopt;
  return static_cast<std::size_t>(value - 1);
}

std::vector<std::string> detail::profile_outputs(const std::string& project_dir,
                                                 const std::optional<std::string>& profiles_dir) {
  try {
    const Value cfg = flip_target::detail::siteprefs(project_dir);
    const std::string path = flip_target::detail::find_profiles(project_dir, profiles_dir);
    const Value doc = utils::siteprefs::read_profiles_checked(path).doc;
    std::string profile;
    for (const char* key : {"profile", "name"}) {
      if (const auto it = cfg.find(key); it != cfg.end() && !is_empty(*it)) {
        profile = text_form(*it);
        break;
      }
    }
    std::vector<std::string> names;
    if (!doc.is_object()) return names;
    const auto prof = doc.find(profile);
    if (prof == doc.end() || !prof->is_object()) return names;
    const auto outs = prof->find("outputs");
    if (outs == prof->end() || !outs->is_object()) return names;
    for (const auto& [name, output] : outs->items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// A repair line that says nothing changed: the finding stays, so it is not counted.
bool left_unchanged(const std::string& line) {
  for (const char* prefix : {"left as written — ", "no config block — ", "no target= found — ", "source '",
                             "insertion would break the yml — ", "kept federated — "}) {
    if (text::starts_with(line, prefix)) return true;
  }
  return false;
}

std::vector<std::string> legal_names(bool without_ephemeral) {
  std::vector<std::string> names;
  for (const auto& n : LEGAL()) {
    if (!(without_ephemeral && n == "ephemeral")) names.push_back(n);
  }
  return names;
}

}  // namespace

int interactive_resolve(const Value& out, const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir) {
  std::vector<Value> pending;
  for (const auto& f : out["results"]) {
    if (value_text(f["tier"]) == "suggest") pending.push_back(f);
  }
  if (pending.empty()) return 0;
  const std::vector<std::string> outputs = profile_outputs(project_dir, profiles_dir);
  std::cout << "\n" << pending.size() << " issue(s) need a decision — Enter skips:\n";
  int resolved = 0;
  auto report = [&](const std::string& line) {
    if (left_unchanged(line)) {
      std::cout << "    ⏭  " << line << "\n";
    } else {
      std::cout << "    ✅ " << line << "\n";
      ++resolved;
    }
  };
  auto pick_materialization = [&](const std::string& path, bool without_ephemeral) {
    const std::vector<std::string> names = legal_names(without_ephemeral);
    std::vector<std::string> options;
    for (const auto& n : names) options.push_back("materialized='" + n + "'");
    if (const auto pick = ask_choice(options)) report(fix_bad_materialization(path, names[*pick]));
  };
  for (const auto& f : pending) {
    const std::string model = value_text(f["model"]);
    const std::string issue = value_text(f["issue"]);
    const std::string resolver = f.contains("resolver") ? value_text(f["resolver"]) : "";
    std::cout << "\n💡 " << model << "\n    " << issue << "\n" << std::flush;
    const std::string path = paths::join(project_dir, model);
    const auto has = [&](const char* words) { return issue.find(words) != std::string::npos; };
    if (resolver == "ephemeral") {
      pick_materialization(path, true);
    } else if (has("target=") && has("standard materialization")) {
      const auto pick = ask_choice({std::string("federate it: materialized='f_table', keep the target (it does not run "
                                                "in this build: ") +
                                        federation::roles::NOT_RUN_BY_THIS_BUILD + ")",
                                    "drop the target= (runs on the default target)"});
      if (pick) report(fix_target_on_standard(path, *pick == 0 ? "federate" : "drop"));
    } else if (has("no meta.connection")) {
      const auto parts = text::split(issue, "'");
      const std::string source = parts.size() > 1 ? parts[1] : "";
      if (outputs.empty()) {
        std::cout << "    (no profile outputs found — fix by hand)\n";
        continue;
      }
      const std::vector<std::string> names(
          outputs.begin(), outputs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(9, outputs.size())));
      std::vector<std::string> options;
      for (const auto& n : names) options.push_back("connection: " + n);
      if (const auto pick = ask_choice(options)) {
        report(fix_missing_connection(path, source, names[*pick]));
      }
    } else if (has("not a QEL materialization")) {
      pick_materialization(path, false);
    } else if (resolver == "defederate") {
      std::string dialect = "duckdb";
      if (const auto d = out.find("default_dialect"); d != out.end() && !d->is_null()) dialect = value_text(*d);
      const std::string to = value_text(f["defed_to"]);
      const auto pick =
          ask_choice({"convert to standard '" + to + "' — builds in-place on the engine (SQL translated to " + dialect +
                      " by the AI lane when it is not already valid there)"});
      if (pick) {
        const std::string line = fix_defederate(path, to, dialect);
        if (line.find("standard") != std::string::npos) {
          std::cout << "    ✅ " << line << "\n";
          ++resolved;
        } else {
          std::cout << "    ⏭  " << line << "\n";
        }
      }
    } else {
      std::cout << "    (no automated resolution for this one)\n";
    }
  }
  return resolved;
}

// ---------------------------------------------------------------- the two verbs

std::unique_ptr<args::ArgumentParser> detail::checkup_parser(const std::string& prog, const std::string& description) {
  auto p = std::make_unique<args::ArgumentParser>(description, prog);
  p->add_argument({"-s", "--select"}).nargs(args::ONE_OR_MORE).metavar("PATTERN");
  p->add_argument({"-x", "--exclude"}).nargs(args::ONE_OR_MORE).metavar("PATTERN");
  args::add_project_dir(*p, args::ProjectDir::Unset);
  args::add_profiles_dir(*p);
  return p;
}

namespace {

struct Options {
  std::string project_dir;
  std::optional<std::string> profiles_dir;
  Patterns select, exclude;
  bool dry_run = false, silent = false;
};

Options parse_options(const std::string& prog, const std::string& description, const char* dry_run_help,
                      const char* silent_help, const std::vector<std::string>& argv) {
  const auto p = checkup_parser(prog, description);
  p->add_argument({"--dry-run"}).action(args::Action::StoreTrue).help(dry_run_help);
  p->add_argument({"--silent"}).action(args::Action::StoreTrue).help(silent_help);
  const args::Namespace ns = p->parse_args(argv);
  Options o;
  o.project_dir = paths::normpath(paths::abspath(utils::siteprefs::find_project_dir(ns.opt_str("project_dir"))));
  o.profiles_dir = ns.opt_str("profiles_dir");
  o.select = ns.opt_list("select");
  o.exclude = ns.opt_list("exclude");
  o.dry_run = ns.flag("dry_run");
  o.silent = ns.flag("silent");
  return o;
}

// The failures the two verbs report as one line: a project folder that is not there, a value
// they refuse, a file that is missing, cannot be read or may not be written, a project file that
// is not YAML, a metadata store a check needs and cannot read. Each text names the path.
template <typename Work>
bool reported(const char* verb, const std::string& project_dir, Work work) {
  try {
    require_project_dir(project_dir);
    work();
    return false;
  } catch (const InvalidValue& e) {
    std::cerr << verb << ": " << e.what() << "\n";
  } catch (const files::FileError& e) {
    std::cerr << verb << ": " << e.what() << "\n";
  } catch (const YamlError& e) {
    std::cerr << verb << ": " << e.what() << "\n";
  } catch (const metadata::store::StoreError& e) {
    // A check that needs the metadata store cannot pass without it.
    std::cerr << verb << ": " << e.what() << "\n";
  }
  return true;
}

// A folder without dbt_project.yml (a project's subfolder) is said to be no project, in one line;
// true then. A project file that is there but cannot be read is named by the diagnosis.
bool _not_a_project(const char* verb, const Options& o, const char* tail) {
  if (!paths::is_dir(o.project_dir) || paths::lexists(paths::join(o.project_dir, "dbt_project.yml"))) return false;
  std::cerr << verb << ": no dbt_project.yml in " << o.project_dir << " — not a dbt project folder" << tail << "\n";
  return true;
}

// A `profile:` that the profiles.yml found for the project lacks, or a `target:` that names none of
// its outputs, stops the two verbs as it stops every other: read with an empty profile, the
// diagnosis would find nothing wrong. Answers whether it refused (the line is on stderr).
bool _refused_profile(const char* verb, const Options& o) {
  auto missing = parse::missing_profile(o.project_dir, o.profiles_dir);
  // A `target:` that names no output of the profile likewise: the diagnosis would read the
  // models against no output at all.
  if (!missing) missing = parse::missing_target(o.project_dir, o.profiles_dir);
  if (missing) std::cerr << verb << ": " << *missing << "\n";
  return missing.has_value();
}

// The line for a selection that matches no model of the project: without it, a mistyped name
// reads as a project whose configs are all true. Absent when there is no selection or it matches.
std::optional<std::string> _unmatched_selection(const Value& out, const Options& o) {
  const bool selects = o.select && !o.select->empty();
  const bool excludes = o.exclude && !o.exclude->empty();
  if (!selects && !excludes) return std::nullopt;
  if (const Value& effective = member(out, "effective"); effective.is_object()) {
    for (const auto& [rel, materialization] : effective.items()) {
      std::string name = paths::basename(rel);
      if (text::ends_with(name, ".sql")) name.resize(name.size() - 4);
      if (selected(rel, name, o.select, o.exclude)) return std::nullopt;
    }
  }
  return "No model matches the selection (" + args::selection_text(o.select, o.exclude) + ").";
}

// Prints the unmatched selection's line; true when there is nothing else to print.
bool _said_unmatched(const Value& out, const Options& o) {
  const auto line = _unmatched_selection(out, o);
  if (!line) return false;
  std::cout << *line << "\n";
  return out["results"].empty();
}

}  // namespace

int checkup_cli(const std::vector<std::string>& argv) {
  const Options o =
      parse_options("qel vetmark",
                    "TELL you the truth about your model configs — the same federation classification the "
                    "engine applies at runtime, asked of the files. Provable problems are named, ambiguous ones "
                    "explained, smells reported. It NEVER writes: no file, no .bak, nothing. `qel config-fix` "
                    "is the one that repairs. No AI.",
                    "accepted and ignored — vetmark never writes, so every run is a dry one",
                    "accepted and ignored — vetmark has no prompts; `qel config-fix` does", argv);
  if (_not_a_project("vetmark", o, "")) return 1;
  if (_refused_profile("vetmark", o)) return 1;
  Value out;
  if (reported("vetmark", o.project_dir,
               [&] { out = run_checkup(o.project_dir, o.profiles_dir, o.select, o.exclude); })) {
    return 1;
  }
  if (_said_unmatched(out, o)) return 0;
  print_checkup(out);
  return out["suggested"] != 0 ? 1 : 0;
}

int fix_cli(const std::vector<std::string>& argv) {
  const Options o =
      parse_options("qel config-fix",
                    "REPAIR your model configs — the issues standing between a non-parsable project and a "
                    "parsable one, and the ones where the written config does not match what actually runs. It "
                    "knows exactly what `qel vetmark` knows, and acts on it; every edited file keeps a .bak. "
                    "Ambiguous issues are offered as a choice, never guessed. No AI.",
                    "show what would be repaired, write nothing",
                    "no interactive prompts — the plain report (automatic when not on a TTY)", argv);
  // Repairs may create qel_project.yml: never in a folder that is not a dbt project.
  if (_not_a_project("config-fix", o, ", nothing written")) return 1;
  if (_refused_profile("config-fix", o)) return 1;
  Value out;
  if (reported("config-fix", o.project_dir,
               [&] { out = run_fix(o.project_dir, o.profiles_dir, o.select, o.exclude, o.dry_run); })) {
    return 1;
  }
  if (_said_unmatched(out, o)) return 0;
  print_fix(out);
  // A settings key left missing is the user's to add: the run did not do all it was asked.
  const bool settings_refused = out.contains("refused_settings");
  const long long suggested = out["suggested"].get<long long>();
  if (suggested != 0 && !o.silent && !o.dry_run && is_tty()) {
    const int resolved = interactive_resolve(out, o.project_dir, o.profiles_dir);
    const long long remaining = suggested - resolved;
    std::cout << "\n" << resolved << " resolved interactively, " << remaining << " left for you\n";
    return remaining != 0 || settings_refused ? 1 : 0;
  }
  return suggested != 0 || settings_refused ? 1 : 0;
}

}  // namespace qel::cli::vetmark
