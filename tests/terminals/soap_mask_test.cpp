// The merchant SOAP body as it is logged: the content of every password element is masked,
// also when it holds text that looks like the element's end tag.
#include <gtest/gtest.h>

#include "payments/terminals/readers.h"

namespace {

TEST(SoapLoggedBody, PasswordNeverReachesTheLog) {
  struct Case {
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"<a:password>secret-1</a:password><x/>", "<a:password>*****</a:password><x/>"},
      {"<password><![CDATA[se</password>cret-2]]></password><x/>", "<password>*****</password><x/>"},
      {"<password><!-- </password> -->secret-3</password><x/>", "<password>*****</password><x/>"},
      {"<password><![CDATA[secret-4 never closed", "<password>*****"},
      {"<username>u</username><password/>", "<username>u</username><password/>"},
  };
  for (const auto& c : cases) {
    const std::string logged = osmp::MerchantLoggedBody(c.body);
    EXPECT_EQ(logged, c.logged) << c.body;
    EXPECT_EQ(logged.find("cret-"), std::string::npos) << c.body;
  }
}

}  // namespace
