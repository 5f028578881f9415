// Credentials in text that is about to be shown, logged or journaled: one list of the keys whose
// values are secrets, and the masking of a connection URL and of free text (a child's output, a
// command line) so that no password ever reaches the console, a log or a record.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::secrets {

// The mask that stands in for every hidden value.
inline constexpr std::string_view MASK = "****";

// The one list of member and query keys whose values are credentials, lower-cased. Every place
// that shows a profile, a connection object or a query (masking, a tool's debug listing) hides
// the values of these keys.
inline constexpr std::array<std::string_view, 30> SECRET_KEYS{"password",
                                                              "passwd",
                                                              "pwd",
                                                              "token",
                                                              "private_key",
                                                              "private_key_passphrase",
                                                              "passphrase",
                                                              "key_body",
                                                              "keyfile_json",
                                                              "secret_access_key",
                                                              "aws_secret_access_key",
                                                              "session_token",
                                                              "aws_session_token",
                                                              "client_secret",
                                                              "conn_str",
                                                              "connection_string",
                                                              "sas_svc_url",
                                                              "sas_url",
                                                              "sas_token",
                                                              "motherduck_token",
                                                              "access_key",
                                                              "account_key",
                                                              "accountkey",
                                                              "sharedaccesssignature",
                                                              "sig",
                                                              "api_key",
                                                              "apikey",
                                                              "access_token",
                                                              "refresh_token",
                                                              "auth_token"};

// Whether `key` (compared lower-cased) is one of SECRET_KEYS.
bool is_secret_key(std::string_view key);

// Whether `key` is one of SECRET_KEYS, one of them after a prefix and "_" ("x_api_key",
// "github_token"), or names a password or a secret anywhere in it ("PGPASSWORD", "db_password",
// "oauth_client_secret"); hyphens count as underscores ("X-Api-Key"). The rule of free text and
// of listings.
bool is_secret_like(std::string_view key);

// Whether an environment variable holds a secret: its name is_secret_like, or ends in "_PASS",
// "_KEY" (or is "KEY") or "_CREDENTIALS" (so "*_PASSWD", "*_PWD" and "*_SECRET" too, any case),
// or it ends in "_URL", "_DSN" or "_URI" and its value shows a credential by its shape (a URL's
// "user:password@", a password= pair: mask_shapes), or its value is a token by its own shape
// (is_token_shaped), whatever its name. Never the shell's PWD and OLDPWD, which hold folders.
// The rule of every mask of the environment, of the verifying parse's placeholders and of the
// variables a proposal may not read.
bool is_secret_variable(std::string_view name, std::string_view value);

// Whether `value` holds a credential whose own shape says what it is, whatever name it stands
// under: GitHub's tokens ("ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"), Slack's
// ("xoxb-", "xoxp-", "xoxa-", "xoxe-", "xoxr-", "xoxs-"), Stripe's secret and restricted keys
// ("sk_live_", "rk_live_", "sk_test_", "rk_test_") and AWS access key ids ("AKIA", "ASIA").
// mask_shapes masks each such token whole.
bool is_token_shaped(std::string_view value);

// Whether an environment variable holds the machine's set-up rather than anything of the user's:
// the home folder, the search path, the user, shell, locale (LANG, LC_*), terminal, temporary
// folder and time zone, and dbt's variables that name folders. What any program needs to run;
// the verifying parse sees these as they are, and a project that reads the environment by names
// qel cannot tell does not hide them.
bool is_plain_variable(std::string_view name);

// One URL with the password of its user information and every secret query value masked
// ("postgres://u:****@h/db?sslmode=require&password=****"). Text without "://" is returned as is.
std::string mask_url(const std::string& url);

// Free text with every credential it shows masked: first each literal value this process knows to
// be secret (known_values(): the passwords, tokens and keys of the profile's outputs as rendered,
// the values of the variables the settings read through env_var and of the secret variables), then
// every credential by its shape (mask_shapes). The masking of every text that is shown, logged or
// journaled.
std::string mask_secrets(std::string_view text);

// Free text with every credential masked by its shape alone: the password of each URL's user
// information ("scheme://user:****@", a raw "@" in the password included: up to the last "@"
// before the host; a "/" in the password included), each `key=value` and `key: value` pair whose
// key is_secret_like, wherever it stands (after any number of other pairs, as in "fatal: load
// failed: password=v"; quoted values included, so Azure's "AccountKey=", a SAS "sig=", "api_key=",
// "x-api-key: k", "password: v", "pwd:v"; a closing bracket the value never opened is kept, as in
// "(password: v)"), each JSON member `"key": "value"` with such a key, the credentials of an
// Authorization header ("Authorization: Basic ****"), "Bearer <token>", each token known by its
// own shape (is_token_shaped: "ghp_...", "xoxb-...", "sk_live_...", "AKIA..." whole, wherever it
// stands, a percent-escape before it included), and the body of each PEM private-key block (from
// its BEGIN line to its END line, or to the end of the text when the END line is missing). Everything else is kept byte
// for byte. Masking twice gives the same text as masking once. It depends on nothing but the text, so a fingerprint of
// a connection string is taken of this form.
std::string mask_shapes(std::string_view text);

// Literal values hidden wherever they stand in a text, in every spelling that a tool's or a
// server's words may carry them in: as they stand, upper- and lower-cased (ASCII letters compare
// without case, so "| upper" and "| capitalize" of a value too), percent-encoded with upper- or
// lower-case hex (as a URL carries them, "/" kept or not), form-encoded ("+" for a blank), inside
// a JSON string ("\"" and "\\", non-ASCII escaped or not) and inside an SQL literal ("''"). A
// value shorter than MIN_CHARS is not masked: hiding every "1" or "on" would garble the text and
// hides almost nothing.
class ValueMask {
 public:
  static constexpr std::size_t MIN_CHARS = 4;

  ValueMask() = default;
  explicit ValueMask(const std::vector<std::string>& values);
  // Adds values with their spellings (those shorter than MIN_CHARS are left out).
  void add(const std::vector<std::string>& values);

  // Whether there is no value to mask.
  bool empty() const { return values_.empty(); }
  // Whether a value stands in `lower`, a text ASCII-lower-cased.
  bool found_in(std::string_view lower) const;
  // `text` with every occurrence of a value replaced by MASK, longer values first. With
  // `cut_short` (a text that may have been cut to a length), also its end when that is the first
  // MIN_CHARS or more characters of a value.
  std::string in_text(std::string_view text, bool cut_short = false) const;
  // JSON text (as json_text writes it) with every value masked inside each string, keys
  // included (the string is read, masked and written again, so escapes stay whole), and each
  // bare token (a number, a literal) that holds a value replaced by the string "****": the
  // result is still JSON of the same shape. Text that holds no value is returned unchanged.
  std::string in_json(std::string_view json_text) const;

 private:
  std::vector<std::string> values_;  // every spelling, ASCII-lower-cased, longest first
};

// mask_secrets with the values of `also` hidden too (after the known values, before the shapes);
// `cut_short` as ValueMask::in_text.
std::string mask_secrets(std::string_view text, const ValueMask& also, bool cut_short = false);
// Whether mask_secrets(text, also) may change `text`: false only when it surely keeps it as it is
// (no value of the masks, no shape's mark, no secret-like key before a "=" or ":", no escape), a
// look over the text's bytes many times cheaper than the masking, so that a large text (a seed's
// file) is masked only where it may hold something.
bool may_mask(std::string_view text, const ValueMask& also);
// JSON text (as json_text writes it) masked as that function masks free text, and still JSON of
// the same shape: every string, keys included, is read, masked and written again (so an escaped
// spelling is found as the text it stands for), a bare token (a number, a literal) that holds a
// value becomes the string "****", and so does the value of a member whose key is_secret_like.
// Text that is not JSON is masked as free text. Every result of the assistant's tools passes it.
std::string mask_secrets_in_json(std::string_view json, const ValueMask& also);

// The values of this process's environment that text handed to an outside party must never hold:
// those of the variables in `named` (the ones the project's settings read through env_var, so
// credentials among them) and, with `secret_variables`, of every variable that
// is_secret_variable. Read when called.
std::vector<std::string> environment_values(const std::set<std::string>& named, bool secret_variables = true);

// The mask of environment_values(named), read when the mask is made: the assistant's dispatcher and
// the model verification hide them from the model (the process's known values take the named
// ones alone, remember_environment).
class EnvironmentMask : public ValueMask {
 public:
  explicit EnvironmentMask(const std::set<std::string>& named);
};

// The process's known values, which mask_secrets hides in every text, in each of their spellings
// (ValueMask). Adding is thread-safe; what was added stays for the life of the process.
void remember_secret_values(const std::vector<std::string>& values);
// Adds the values of the variables `named`, and those of every secret variable and of the
// variables `read` (what the project's files read through env_var) but a plain word: a local
// PGPASSWORD of "postgres" that the settings never read, or a DBT_ENV of "dev" that a model reads,
// would otherwise hide a common word in every line. With `read_unnamed` (a file of the project
// reads env_var() of a name that is not written out as one plain literal, so which variables it
// reads cannot be told), every variable counts as read, but those of the machine's set-up
// (is_plain_variable) and a value that names places on this machine (an absolute path, or a list
// of them joined by ":", each there): the project folder, the home folder and their kin are no
// secret, and hiding them would garble every path qel shows.
void remember_environment(const std::set<std::string>& named, const std::set<std::string>& read = {},
                          bool read_unnamed = false);
inline constexpr std::size_t PLAIN_WORD_CHARS = 8;
// Whether `value` is a plain word: ASCII letters alone, at most PLAIN_WORD_CHARS of them.
bool is_plain_word(std::string_view value);
// The values known now (a snapshot; later additions make a new one).
std::shared_ptr<const ValueMask> known_values();
namespace detail {

// For tests: forgets every known value.
void forget_known_values();

}  // namespace detail

}  // namespace qel::secrets
