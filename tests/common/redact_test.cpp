// Masking a secret in a log text: no copy of it is left, also none that the masks themselves
// join together from the text around them, and the rest of the text stays as it was.
#include "common/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskEvery, NoCopyOfTheSecretIsLeft) {
  struct Case {
    const char* text;
    const char* secret;
    const char* mask;
    const char* want;
  };
  const Case cases[] = {
      {"user=x password=hunter22 again hunter22", "hunter22", "***", "user=x password=*** again ***"},
      {"aa*****bcbc", "a*****bc", "*****", "*****"},            // a mask rebuilds it once
      {"aaa*****bcbcbc", "a*****bc", "*****", "*****"},         // and again
      {"pp**", "p**", "***", "****"},                            // as long as the mask, rebuilt
      {"x**y**y", "**y", "***", "x******"},                      // ends in a character no mask has
      {"**********", "********", "*****", "*******"},            // stars only, longer than the mask
      {"a***b", "***", "*****", "a*****b"},                      // every mask holds it: once over
      {"aaaa", "aa", "*", "**"},                                 // overlapping copies
      {"nothing here", "secret", "***", "nothing here"},
      {"left as it is", "", "***", "left as it is"},
  };
  for (const auto& c : cases) {
    const std::string got = common::MaskEvery(c.text, c.secret, c.mask);
    EXPECT_EQ(got, c.want) << c.text << " / " << c.secret;
    const std::string_view mask = c.mask, secret = c.secret;
    if (!secret.empty() && mask.find(secret) == std::string_view::npos)
      EXPECT_EQ(got.find(secret), std::string::npos) << c.text;
  }
}

}  // namespace
