// What the option parser's files share. Private to qel_core (args.cpp, args_parse.cpp).
#pragma once

#include <optional>
#include <string>

namespace qel::args::detail {

// Integer text the way most tools read it: blanks around, a sign, digits with single underscores
// between them; nullopt for anything else or a value outside long long.
std::optional<long long> parse_int(const std::string& raw);

}  // namespace qel::args::detail
