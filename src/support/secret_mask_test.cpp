#include "support/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace tavel {
namespace {

TEST(MaskSecret, MasksEveryFormOfTheKeyAndOnlyThat) {
  struct Case {
    std::string_view text, secret;
    bool cut;
    std::string_view masked;
  } cases[] = {
      {"Authorization: Bearer k3y-9", "k3y-9", false, "Authorization: Bearer ********"},
      {"k3y k3y", "k3y", false, "******** ********"},
      {"kk3y", "k3y", false, "k********"},
      {"no key here", "k3y", false, "no key here"},
      {"anything", "", false, "anything"},
      {"Bearer k3y", " k3y\t", false, "Bearer ********"},
      {"a b", "  ", false, "a b"},
      {R"({"auth":"Bearer ab\/cd=="})", "ab/cd==", false, R"({"auth":"Bearer ********"})"},
      {"ab/cd== and ab\\/cd==", "ab/cd==", false, "******** and ********"},
      // A key that is part of the mask itself is not masked again and again.
      {"x*y", "*", false, "x********y"},
      // Cut: a tail that begins the key goes, once it is four bytes long.
      {"headers: Bearer secr", "secret-key", true, "headers: Bearer ********"},
      {"headers: Bearer secr", "secret-key", false, "headers: Bearer secr"},
      {"ends in sec", "secret-key", true, "ends in sec"},
      {"eeee", "e2e-key", true, "eeee"},
      {"sesesecr", "secret", true, "sese********"},
      {"aaaa", "aaaaa", true, "********"},
      {"secret and secre", "secret", true, "******** and ********"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecret(std::string(c.text), c.secret, c.cut), c.masked)
        << c.text << " / " << c.secret;
  }
}

TEST(MaskSecret, TellsWhetherTextCarriesTheKey) {
  EXPECT_TRUE(CarriesSecret("Bearer k3y", "k3y"));
  EXPECT_TRUE(CarriesSecret("ab\\/cd", "ab/cd"));
  EXPECT_FALSE(CarriesSecret("Bearer k3", "k3y"));
  EXPECT_FALSE(CarriesSecret("Bearer k3y", ""));
}

TEST(MaskSecret, AHugeCutBodyThatBeginsAHugeKeyIsMaskedWhole) {
  const std::string key(1 << 20, 'a');
  const std::string body = std::string(256 * 1024, 'a');
  EXPECT_EQ(MaskSecret(body, key + "b", true), std::string(kMaskedSecret));
}

}  // namespace
}  // namespace tavel
