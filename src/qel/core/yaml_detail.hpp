// What the YAML reader and writer share. Private to qel_core (yaml.cpp, yaml_write.cpp).
#pragma once

#include <string_view>

namespace qel::yaml_detail {

// True when `s` written plain reads back as that same string (YAML 1.1 resolution: not a null,
// boolean, integer, float, timestamp, merge key or value indicator).
bool plain_reads_as_string(std::string_view s);

}  // namespace qel::yaml_detail
