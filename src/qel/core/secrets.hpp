// Credentials in text that is about to be shown, logged or journaled: one list of the keys whose
// values are secrets, and the masking of a connection URL and of free text (a child's output, a
// command line) so that no password ever reaches the console, a log or a record.
#pragma once

#include <string>
#include <string_view>

namespace qel::secrets {

// The mask that stands in for every hidden value.
inline constexpr std::string_view MASK = "****";

// Whether `key` (compared lower-cased) names a credential: "password", "token", "private_key",
// "secret_access_key", "client_secret", "sas_token", ...
bool is_secret_key(std::string_view key);

// One URL with the password of its user information and every secret query value masked
// ("postgres://u:****@h/db?sslmode=require&password=****"). Text without "://" is returned as is.
std::string mask_url(const std::string& url);

// Free text with every credential it shows masked: the password of each URL's user information
// ("scheme://user:****@"), each `key=value` pair whose key is a secret key or holds "password",
// "passwd" or "secret" (quoted values included), and each JSON member `"key": "value"` with such a
// key. Everything else is kept byte for byte. Masking twice gives the same text as masking once.
std::string mask_secrets(std::string_view text);

}  // namespace qel::secrets
