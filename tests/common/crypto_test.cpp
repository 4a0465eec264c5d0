/*
 * Known-answer tests for common::crypto: MD5, SHA-1 and SHA-256 digests, HMAC-SHA256 and
 * HMAC-SHA512, Base64 and hex codecs, single-key DES in ECB mode, random bytes, version-4 UUIDs
 * and a byte-wise equality check. Functions that can fail return a result tested with operator
 * bool, value() and error(). The tests cover both the accepted inputs and the rejected ones.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace cc = common::crypto;

namespace {
// Hex and Unhex let the DES vectors be written as hex; Unhex calls value(), so it must only get
// valid, even-length hex.
std::string Hex(std::string_view s) { return cc::HexEncode(s); }
std::string Unhex(std::string_view s) { return cc::HexDecode(s).value(); }
}  // namespace

TEST(Crypto, Digests) {
  EXPECT_EQ(cc::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(cc::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Md5 gives the raw 16 bytes that Md5Hex shows as 32 hex digits.
  EXPECT_EQ(cc::Md5("abc").size(), 16u);
  EXPECT_EQ(cc::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(cc::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cc::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HmacRfc4231Case1) {
  // A key of twenty 0x0b bytes, the first standard HMAC test vector.
  const std::string key(20, '\x0b');
  EXPECT_EQ(cc::HmacSha256Hex(key, "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(cc::HmacSha512Hex(key, "Hi There"),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
            "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
  // Raw MACs have the digest sizes: 32 bytes for SHA-256 and 64 for SHA-512.
  EXPECT_EQ(cc::HmacSha256("k", "d").size(), 32u);
  EXPECT_EQ(cc::HmacSha512("k", "d").size(), 64u);
}

TEST(Crypto, HmacRfc4231Case2AndEmptyKey) {
  EXPECT_EQ(cc::HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is legal (it is zero-padded to the block size).
  EXPECT_EQ(cc::HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, Base64) {
  // Every 3 input bytes become 4 characters; one leftover byte adds two '=' and two leftover bytes
  // add one, so "f" gives "Zg==". The explicit length of 4 keeps the embedded NUL in the last raw
  // value.
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(cc::Base64Encode(c.raw), c.b64);
    auto d = cc::Base64Decode(c.b64);
    ASSERT_TRUE(d) << c.b64;
    EXPECT_EQ(*d, c.raw);
  }
  std::string all;
  // All 256 byte values must survive an encode and decode round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(cc::Base64Decode(cc::Base64Encode(all)).value(), all);
  // CR and LF are skipped, as Go's decoder does.
  EXPECT_EQ(cc::Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Crypto, BadBase64) {
  // Rejected inputs are missing or extra padding, a space, characters outside the standard
  // alphabet (including the URL-safe '-' and '_'), and data after padding.
  const char* bad[] = {"Zg",   "Zg=",  "Z===", "Zm9v YmFy", "Zm9v!mFy", "Zg==Zg==",
                       "Zm=v", "====", "Zm9vYmFy=", "Zm9-", "Zm9_"};
  for (const char* s : bad) EXPECT_FALSE(cc::Base64Decode(s)) << s;
}

TEST(Crypto, Hex) {
  // Encoding writes lower-case digits, while decoding accepts either case.
  EXPECT_EQ(cc::HexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(cc::HexDecode("01ABff").value(), "\x01\xab\xff");
  EXPECT_EQ(cc::HexDecode("").value(), "");
  // An odd length and non-hex characters are both errors.
  EXPECT_FALSE(cc::HexDecode("abc"));
  EXPECT_FALSE(cc::HexDecode("zz"));
}

TEST(Crypto, DesKnownAnswer) {
  // Both the key and the block are 8 bytes.
  const std::string key = Unhex("133457799BBCDFF1");
  auto enc = cc::DesEcbEncrypt(key, Unhex("0123456789ABCDEF"));
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(Hex(*enc), "85e813540f0ab405");
  auto dec = cc::DesEcbDecrypt(key, *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(Hex(*dec), "0123456789abcdef");
  // ECB: each block on its own.
  auto two = cc::DesEcbEncrypt(key, Unhex("0123456789ABCDEF0123456789ABCDEF"));
  // The second 8-byte half of the ciphertext repeats the first because the two plaintext halves
  // are equal.
  EXPECT_EQ(Hex(*two), "85e813540f0ab40585e813540f0ab405");
  // Another classic vector (key 0E329232EA6D0D73, plaintext 8787878787878787 -> all zero).
  EXPECT_EQ(Hex(cc::DesEcbEncrypt(Unhex("0E329232EA6D0D73"), Unhex("8787878787878787")).value()),
            "0000000000000000");
  // Empty input is zero blocks, so it encrypts to empty rather than failing.
  EXPECT_EQ(cc::DesEcbEncrypt(key, "").value(), "");
}

TEST(Crypto, DesRejectsBadSizes) {
  // No padding is added: the key must be 8 bytes and the data a multiple of 8, so a 5-byte key and
  // 7- or 9-byte data are refused.
  EXPECT_FALSE(cc::DesEcbEncrypt("short", "12345678"));
  EXPECT_FALSE(cc::DesEcbEncrypt("12345678", "1234567"));
  EXPECT_FALSE(cc::DesEcbDecrypt("12345678", "123456789"));
}

TEST(Crypto, Random) {
  auto a = cc::RandomBytes(32);
  auto b = cc::RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws are vanishingly unlikely.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(cc::RandomBytes(0).value(), "");
}

TEST(Crypto, UuidV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = cc::UuidV4();
    ASSERT_TRUE(u);
    // 36 characters in all: 32 hex digits and four hyphens at offsets 8, 13, 18 and 23.
    ASSERT_EQ(u->size(), 36u);
    for (size_t k = 0; k < 36; ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ((*u)[k], '-');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>((*u)[k])) && !std::isupper((*u)[k])) << *u;
      }
    }
    // Offset 14 holds the version digit, and offset 19 holds the variant digit, which must be 8,
    // 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
    seen.insert(*u);
  }
  // 100 draws must give no repeat.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(cc::ConstantTimeEquals("", ""));
  EXPECT_TRUE(cc::ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(cc::ConstantTimeEquals("secret", "secreT"));
  // Strings of different lengths compare unequal, including an empty string against one byte.
  EXPECT_FALSE(cc::ConstantTimeEquals("secret", "secret1"));
  EXPECT_FALSE(cc::ConstantTimeEquals("", "x"));
  // Bytes after an embedded NUL still take part in the comparison.
  EXPECT_FALSE(cc::ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}
