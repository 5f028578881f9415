/*
 * Checks the MD5 and SHA-256 hex digests against fixed values, and uuid4 for its text form and for
 * repeats.
 */
#include "qel/core/hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qel/core/regex.hpp"

TEST(Hash, KnownDigests) {
  struct Case {
    std::string in, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::hash::md5_hex(c.in), c.md5) << c.in;
    EXPECT_EQ(qel::hash::sha256_hex(c.in), c.sha256) << c.in;
  }
  // 1000 bytes fill 15 blocks of 64 and leave 40 over, so state must carry correctly from block to
  // block.
  EXPECT_EQ(qel::hash::md5_hex(std::string(1000, 'a')), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

TEST(Hash, Uuid4HasTheVersionAndVariantBits) {
  // The fixed 4 is the version digit; 8, 9, a and b are the hex digits whose top two bits are 10,
  // the variant.
  static const qel::Regex form(R"re(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)re");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string u = qel::hash::uuid4();
    EXPECT_TRUE(form.contains(u)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so a single repeated value would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}
