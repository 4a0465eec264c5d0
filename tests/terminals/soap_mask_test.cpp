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

// A request that reads has every copy of its password masked, also one that masking a copy
// beside it would put together again out of the text around it and the mask's stars.
TEST(SoapLoggedBody, APasswordMaskingWouldRebuildIsMaskedToo) {
  const std::string envelope = "<e:Envelope xmlns:e=\"x\"><e:Body><a:CheckTransactionArguments xmlns:a=\"y\">";
  const std::string end = "</a:CheckTransactionArguments></e:Body></e:Envelope>";
  struct Case {
    std::string password, elsewhere;
  };
  const Case cases[] = {
      {"a*****bc", "aa*****bcbc"},         // one copy, and one more from its neighbours
      {"a*****bc", "aaa*****bcbcbc"},      // rebuilt twice over
      {"ab**cd**", "ab**cd**"},             // no mask can rebuild it: one pass is enough
      {"********", "*********"},            // stars only: the mask is shorter
  };
  for (const auto& c : cases) {
    const std::string body = envelope + "<a:password>" + c.password + "</a:password><username>" + c.elsewhere +
                             "</username>" + end;
    const std::string logged = osmp::MerchantLoggedBody(body);
    EXPECT_EQ(logged.find(c.password), std::string::npos) << logged;
    EXPECT_NE(logged.find("</username>" + end), std::string::npos) << logged;
  }
}

}  // namespace
