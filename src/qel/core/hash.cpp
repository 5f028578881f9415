/*
 * Turns bytes into lowercase hex digests and draws random identifiers. Both digest functions copy
 * the whole input into a padded string, fold it 64 bytes at a time into a few 32-bit words that
 * carry over from block to block, and print those words as hex. The UUID function shares none of
 * this: it fills 16 bytes from the kernel, overwrites the version and variant bits and adds
 * dashes. Nothing is kept between calls.
 */
#include "qel/core/hash.hpp"

#include <sys/random.h>
#include <array>
#include <cstdint>
#include <cstdio>

#include <cerrno>

#include "qel/core/errors.hpp"

namespace qel::hash {

namespace {

// The message padded as both digests pad it: a 1 bit, zeros up to 56 bytes of a 64-byte block,
// then the length in bits as 8 bytes (big-endian for SHA-256, little-endian for MD5).
std::string _padded(std::string_view data, bool big_endian_length) {
  std::string msg(data);
  // Counts the message alone, before padding: 3 bytes give 24.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Added even when the data ends on a block boundary. 55 bytes still fit one block (55 + 1 + 8 =
  // 64); 56 need a second, 128 in all. Empty input gives one block.
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 0; i < 8; ++i) {
    // Counts bytes from the low end: big-endian starts with byte 7, the highest, little-endian
    // with byte 0.
    const int shift = big_endian_length ? 7 - i : i;
    msg += static_cast<char>((bits >> (shift * 8)) & 0xff);
  }
  return msg;
}

}  // namespace

// SHA-256 (FIPS 180-4).
std::string sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // n must stay within 1 to 31, since a shift by 32 is undefined; the calls below pass 2 to 25.
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  const std::string msg = _padded(data, true);

  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) {
        // The cast keeps bytes from 0x80 up from being sign-extended over the bits already
        // gathered. "abc" and its padding byte give 0x61626380.
        w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[off + static_cast<std::size_t>(i * 4 + b)]);
      }
    }
    // Each further word is built from words up to 16 places back, so they must be filled in
    // ascending order.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // A copy, not references: h has to keep the values from before this block for the addition
    // after the rounds.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Shifted from the last variable up, so each takes its neighbour's old value; e needs d
      // before c overwrites it.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string out;
  char buf[9];
  for (std::uint32_t v : h) {
    // Leading zeros are kept, so the result has 64 characters whatever the words hold.
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
  }
  return out;
}

// MD5 (RFC 1321).
std::string md5_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr std::array<int, 64> r = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::uint32_t h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476;
  const std::string msg = _padded(data, false);
  auto rotl = [](std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); };
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // Runs backwards so that the first byte ends up lowest: "abc" and its padding byte give
      // 0x80636261.
      for (int b = 3; b >= 0; --b)
        w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[off + static_cast<std::size_t>(i * 4 + b)]);
    }
    std::uint32_t a = h0, b = h1, c = h2, d = h3;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      // Index of the message word for this round. Each group of 16 rounds uses all 16 words once
      // in its own order: rounds 16, 17 and 18 take words 1, 6 and 11.
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // Saves d, which is overwritten before a can take it; c likewise takes b before b changes.
      std::uint32_t tmp = d;
      d = c;
      c = b;
      b = b + rotl(a + f + k[static_cast<std::size_t>(i)] + w[g], r[static_cast<std::size_t>(i)]);
      a = tmp;
    }
    h0 += a, h1 += b, h2 += c, h3 += d;
  }
  std::string out;
  char buf[3];
  for (std::uint32_t v : {h0, h1, h2, h3}) {
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first, the reverse of the SHA-256 output: a word 0x67452301 prints as
      // 01234567.
      std::snprintf(buf, sizeof buf, "%02x", (v >> (i * 8)) & 0xff);
      out += buf;
    }
  }
  return out;
}

std::string uuid4() {
  // The kernel's random source (getrandom), the way identifiers that must not be guessed are
  // drawn; a short read is retried, an interrupted one too.
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    // Tested while still signed; added to got as an unsigned number, -1 would become huge.
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("getrandom: " + errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version digit to 4 and keeps the low half: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    out += buf;
  }
  return out;
}

}  // namespace qel::hash
