// Digests and random identifiers: SHA-256 and MD5 as lowercase hex, and random (version 4) UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace qel::hash {

std::string sha256_hex(std::string_view data);
// MD5 is no protection; it is for identifiers that other tools derive with it.
std::string md5_hex(std::string_view data);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from the kernel's random source (getrandom).
std::string uuid4();

}  // namespace qel::hash
