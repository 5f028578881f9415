// The option parser of every verb, with the conventions users know from most command-line tools:
// a `usage:` line, `-h/--help` (help on stdout, status 0), usage errors as the usage line and one
// "<prog>: error: ..." line on stderr (status 2), unambiguous long-option prefixes, `--opt=value`,
// `-sVALUE`, one-or-more values ending at the next argument that looks like an option,
// append/extend, choices and integers.
//
// The parser never calls exit(): help and usage errors throw ParserExit{code}, which the verb lets
// travel up to the dispatcher (it is an ExitRequest, not a std::exception).
//
//   args::ArgumentParser p("QEL Seed: Sling-based bulk seed loading");
//   args::add_project_dir(p, args::ProjectDir::Here, "Project directory");
//   p.add_argument({"--select", "-s"}).nargs(args::ONE_OR_MORE).action(args::Action::Extend);
//   p.add_argument({"--threads"}).type(args::Type::Int);
//   args::Namespace ns = p.parse_args(argv);
//   ns.str("project_dir"); ns.list("select"); ns.opt_int("threads"); ns.flag("full_refresh");
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::args {

// Ends the parse: 0 after the help, 2 after a usage error. Derives from ExitRequest on purpose so
// that no `catch (const std::exception&)` in a verb can swallow it.
struct ParserExit : ExitRequest {
  explicit ParserExit(int c) { code = c; }
};

// The program name usage lines start with; the dispatcher sets it from argv[0] ("qel" by default).
void set_program_name(const std::string& name);
const std::string& program_name();

// nargs: a count >= 0, or one of these.
inline constexpr int OPTIONAL = -1;      // '?': zero or one value
inline constexpr int ZERO_OR_MORE = -2;  // '*'
inline constexpr int ONE_OR_MORE = -3;   // '+'

enum class Action { Store, StoreTrue, StoreFalse, Append, Extend, Count };
enum class Type { String, Int, Float };

// The parsed values by destination name: null when an option without default was absent; a list
// for nargs other than a plain single value; true/false for flags.
class Namespace {
 public:
  Value values = Value::object();

  bool has(const std::string& dest) const;  // present and not null
  const Value& get(const std::string& dest) const;
  std::string str(const std::string& dest) const;  // "" when null
  std::optional<std::string> opt_str(const std::string& dest) const;
  std::optional<long long> opt_int(const std::string& dest) const;
  long long integer(const std::string& dest, long long fallback = 0) const;
  bool flag(const std::string& dest) const;
  // The values of a list destination; no value (nullopt) when the option never appeared.
  std::optional<std::vector<std::string>> opt_list(const std::string& dest) const;
  std::vector<std::string> list(const std::string& dest) const;  // empty when absent
};

class ArgumentParser;
namespace detail {
class Parse;
}

// One registered argument; the setters return *this to chain.
class Argument {
 public:
  Argument& help(std::string text);
  Argument& metavar(std::string m);
  Argument& dest(std::string d);
  Argument& nargs(int n);
  Argument& action(Action a);
  Argument& type(Type t);
  Argument& choices(std::vector<std::string> c);
  Argument& default_value(Value v);
  Argument& required(bool r = true);

 private:
  friend class ArgumentParser;
  friend class detail::Parse;
  std::vector<std::string> flags_;  // empty for a positional
  std::string dest_;
  std::string help_;
  std::optional<std::string> metavar_;
  std::optional<int> nargs_;
  Action action_ = Action::Store;
  Type type_ = Type::String;
  std::vector<std::string> choices_;
  Value default_ = nullptr;
  bool required_ = false;
  bool is_help_ = false;

  bool positional() const { return flags_.empty(); }
  bool takes_values() const;
  int effective_nargs() const;
};

class ArgumentParser {
 public:
  // `prog` empty means program_name(). `add_help` registers -h/--help first.
  explicit ArgumentParser(std::string description = "", std::string prog = "", bool add_help = true);
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;
  ~ArgumentParser();

  // Option strings start with '-' ("--select", "-s"); a single name without '-' is a positional.
  Argument& add_argument(std::initializer_list<std::string> names);
  Argument& add_argument(const std::vector<std::string>& names);
  void epilog(std::string text);
  // The description and the epilog are printed as written, line breaks kept, never re-wrapped
  // (argument help is still wrapped).
  void raw_description(bool raw = true);

  // Parses `argv` (without the program or verb name). Throws ParserExit on help or usage error.
  Namespace parse_args(const std::vector<std::string>& argv) const;
  // As parse_args, but arguments it does not recognise are returned in `rest` instead of refused.
  Namespace parse_known_args(const std::vector<std::string>& argv, std::vector<std::string>& rest) const;

  std::string format_usage() const;  // "usage: prog [-h] ...\n"
  std::string format_help() const;
  // Prints the usage line and "<prog>: error: <message>" to the error stream; throws ParserExit{2}.
  [[noreturn]] void error(const std::string& message) const;

  // Where help and errors go (std::cout and std::cerr unless changed; tests capture them).
  void set_streams(std::ostream* out, std::ostream* err);
  const std::string& prog() const { return prog_; }

 private:
  friend class detail::Parse;
  std::string prog_;
  std::string description_;
  std::string epilog_;
  bool raw_description_ = false;
  std::vector<Argument*> args_;
  std::ostream* out_;
  std::ostream* err_;

  Namespace parse(const std::vector<std::string>& argv, std::vector<std::string>* rest) const;
};

// The width the help is wrapped to: $COLUMNS minus 2, else 78.
int help_width();

// ---- the options verbs share ----
// The project's folders, named as dbt names them, are declared here and nowhere else; each verb
// passes the help text it shows ("" for none) and declares them where its usage line lists them.

// What --project-dir holds when the command line does not give it.
enum class ProjectDir {
  Here,      // "." (the current folder)
  Unset,     // no value: the verb looks for the project itself
  Required,  // nothing: leaving it out is a usage error
};
// --project-dir, the folder of dbt_project.yml (destination "project_dir").
Argument& add_project_dir(ArgumentParser& parser, ProjectDir when_absent, std::string help = "");
// --profiles-dir, the folder of profiles.yml (destination "profiles_dir"); no value when not given.
Argument& add_profiles_dir(ArgumentParser& parser, std::string help = "");
// A verb's --select / --exclude values in words, each one given as "--select 'a b'", joined by a
// space: the selection that a line saying nothing matches it names (bytes that are not UTF-8 shown
// as \xNN).
std::string selection_text(const std::optional<std::vector<std::string>>& select,
                           const std::optional<std::vector<std::string>>& exclude);

}  // namespace qel::args
