// Text put into HTML.
#pragma once

#include <string>
#include <string_view>

namespace qel::html {

// & < > " ' as entities: the one escaping of text put into a page (an error page, the dbt
// stand-in's documentation page).
std::string escape(std::string_view text);

}  // namespace qel::html
