#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/access.h"

namespace ostik {
namespace {

// The published test vectors of HMAC-SHA256 (RFC 4231, cases 1, 2 and 6:
// a short key, a key shorter than the data, a key longer than the block).
TEST(Crypto, HmacSha256MatchesThePublishedVectors) {
  struct Case {
    std::string key;
    std::string message;
    std::string digest;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    Result<std::string> digest = hmacSha256Hex(c.key, c.message);
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(*digest, c.digest) << c.message;
  }
}

TEST(Crypto, SlotTokensDifferBySlotAndSecret) {
  // As `openssl dgst -sha256 -hmac s3cret` computes it for the slot's name.
  EXPECT_EQ(*slotApiToken("s3cret", "ostik-slot-1"),
            "a1d60169d84dc75c3584771e9e8c585ea695d304d1c89a4212224bd19959fbe9");
  EXPECT_EQ(*slotApiToken("s3cret", "ostik-slot-2"),
            "106ed03ad0b028a1573cd781914c75e2a6ea12e0e54e70c89bf44a1858b6ddb3");
  EXPECT_NE(*slotApiToken("s3cret2", "ostik-slot-1"), *slotApiToken("s3cret", "ostik-slot-1"));
}

TEST(Crypto, RandomHexIsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    Result<std::string> nonce = randomHex(16);
    ASSERT_TRUE(nonce.ok()) << nonce.error().message();
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace ostik
