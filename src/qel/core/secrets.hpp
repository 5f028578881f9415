// Credentials in text that is about to be shown, logged or journaled: one list of the keys whose
// values are secrets, and the masking of a connection URL and of free text (a child's output, a
// command line) so that no password ever reaches the console, a log or a record.
#pragma once

#include <array>
#include <cstddef>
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

// One URL with the password of its user information and every secret query value masked
// ("postgres://u:****@h/db?sslmode=require&password=****"). Text without "://" is returned as is.
std::string mask_url(const std::string& url);

// Free text with every credential it shows masked: the password of each URL's user information
// ("scheme://user:****@", a raw "@" in the password included: up to the last "@" before the
// host; a "/" in the password included), each `key=value` and `key: value` pair whose key
// is_secret_like, wherever it stands (after any number of other pairs, as in "fatal: load failed:
// password=v"; quoted values included, so Azure's "AccountKey=", a SAS "sig=", "api_key=",
// "x-api-key: k", "password: v", "pwd:v"; a closing bracket the value never opened is kept, as in
// "(password: v)"), each JSON member `"key": "value"` with such a key, the
// credentials of an Authorization header ("Authorization: Basic ****"), "Bearer <token>", and
// the body of each PEM private-key block (from its BEGIN line to its END line, or to the end of
// the text when the END line is missing). Everything else is kept byte for
// byte. Masking twice gives the same text as masking once.
std::string mask_secrets(std::string_view text);

// The values of this process's environment that text handed to an outside party (the assistant's
// model) must never hold: those of the variables in `named` (the ones the project's settings read
// through env_var, so credentials among them) and of every variable whose name is_secret_like
// (but the shell's PWD and OLDPWD, which hold folders).
// The environment is read when the mask is made. A value shorter than MIN_CHARS is not masked:
// hiding every "1" or "on" would garble the text and hides almost nothing.
class EnvironmentMask {
 public:
  static constexpr std::size_t MIN_CHARS = 4;

  explicit EnvironmentMask(const std::set<std::string>& named);

  // Whether there is no value to mask.
  bool empty() const { return values_.empty(); }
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
  std::vector<std::string> values_;  // longest first
};

}  // namespace qel::secrets
