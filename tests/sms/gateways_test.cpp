// The SMS gateways against loopback stand-ins: what each sends, and which answers count as sent.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

#include "common/crypto.h"
#include "sms/dhiraagu/dhiraagu.h"
#include "sms/init.h"
#include "sms/smsc/smsc.h"
#include "sms/somtel/somtel.h"
#include "sms/termii/termii.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using support::Reply;
using testsupport::ScopedEnv;

TEST(Smsc, ParametersInOrderEachValueEscaped) {
  support::StandIn gw;
  gw.SetDefault(Reply::Json(R"({"id":5,"cnt":1})"));
  auto s = smsc::New({.URL = gw.url() + "/sys/send.php?", .Login = "us&er", .Password = "p w=1",
                      .SenderName = "A&B"});
  auto sent = s->SendSms("+7 912&1", "a<b & c");
  ASSERT_TRUE(sent) << sent.error();
  // On success the value is the gateway's raw reply body.
  EXPECT_EQ(*sent, R"({"id":5,"cnt":1})");
  auto req = gw.last();
  EXPECT_EQ(req.method, "GET");
  // Parameters keep the order login, psw, phones, mes, fmt, sender, cost; blanks become + and
  // reserved characters are percent-escaped, so "p w=1" gives p+w%3D1 and "+7 912&1" gives
  // %2B7+912%261. The URL setting ends in "?" and the query follows it directly.
  EXPECT_EQ(req.target,
            "/sys/send.php?login=us%26er&psw=p+w%3D1&phones=%2B7+912%261&mes=a%3Cb+%26+c&fmt=3&sender=A%26B&cost=3");
  EXPECT_EQ(req.body, "");
}

TEST(Smsc, AnswerDecidesSuccess) {
  struct {
    Reply reply;
    bool ok;
    std::string text;  // the reply on success, the error otherwise
  } cases[] = {
      {Reply::Json(R"({"cnt":1,"id":2})"), true, R"({"cnt":1,"id":2})"},
      // "cnt" wins whatever else the answer holds.
      {Reply::Json(R"({"cnt":0,"error_code":7,"error":"x"})"), true, R"({"cnt":0,"error_code":7,"error":"x"})"},
      {Reply::Json(R"({"error_code":1,"error":"T"})"), false, "Parameters error, error: T"},
      {Reply::Json(R"({"error_code":2,"error":"T"})"), false, "Failed login/pass or unallowed ip, error: T"},
      {Reply::Json(R"({"error_code":4,"error":"T"})"), false, "Ip is blocked cauze to often failed reqs, error: T"},
      {Reply::Json(R"({"error_code":7,"error":"T"})"), false, "Unproper phone number, error: T"},
      {Reply::Json(R"({"error_code":9,"error":"T"})"), false, "Too many concurrent requests, error: T"},
      {Reply::Json(R"({"error_code":12,"error":"T"})"), false, "Undefiend, error: T"},
      {Reply::Json(R"({"error_code":"7","error":5})"), false, "Undefiend, error: "},
      {Reply::Json(R"({})"), false, "Undefiend, error: "},
      // Any status but 200 is a failure, whatever the body says.
      {Reply::Json(R"({"cnt":1})", 503), false, "Code from smsc =503"},
      {Reply::Html500(), false, "Code from smsc =500"},
  };
  support::StandIn gw;
  auto s = smsc::New({.URL = gw.url() + "/?", .Login = "l", .Password = "p", .SenderName = "s"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    gw.SetDefault(c.reply);
    auto sent = s->SendSms("1", "m");
    // ASSERT stops a case before *sent or error() is read from the wrong alternative.
    ASSERT_EQ(sent.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *sent : sent.error(), c.text);
  }
  // A status 200 body that is not JSON fails too.
  gw.SetDefault(Reply::Text("not json"));
  EXPECT_FALSE(s->SendSms("1", "m"));
}

TEST(Smsc, FailuresNeverShowTheAddress) {
  // An empty URL fails before any request, naming the setting rather than an address.
  EXPECT_EQ(smsc::New({.URL = "", .Login = "l", .Password = "secret-pw", .SenderName = ""})->SendSms("1", "m").error(),
            "smsc_service_url not loaded, error:empty address");
  support::StandIn gw;
  const std::string url = gw.url() + "/?";
  gw.Stop();
  auto sent = smsc::New({.URL = url, .Login = "l", .Password = "secret-pw", .SenderName = ""})->SendSms("1", "m");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("GET req is failed ,error:")) << sent.error();
  // The password sits in the request's query, and the error text must not carry it.
  EXPECT_EQ(sent.error().find("secret-pw"), std::string::npos);
}

TEST(Somtel, BodyStatusAndHttpStatusMustBothSaySent) {
  struct {
    Reply reply;
    bool ok;
    std::string error;  // prefix
  } cases[] = {
      {Reply::Json(R"({"Result":{"Status":200,"StatusDetail":"OK"}})"), true, ""},
      {Reply::Json(R"({"result":{"status":200}})"), true, ""},
      {Reply::Json(R"({"Result":{"Status":401,"StatusDetail":"denied"}})"), false,
       R"(Bad Status from somtel: {"Result":{"Status":401,"StatusDetail":"denied"}})"},
      {Reply::Json(R"({"Result":{"Status":200}})", 500), false, "Bad HTTP status from somtel: 500"},
      {Reply::Json(R"({})"), false, "Bad Status from somtel: {}"},
      {Reply::Text("<html>"), false, ""},
  };
  support::StandIn gw;
  // The password holds a colon; basic auth joins user and password with ":" before Base64, so
  // "user:pa:ss" is encoded as one string.
  auto s = somtel::New(gw.url() + "/", "user", "pa:ss");
  for (auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    gw.SetDefault(c.reply);
    gw.ClearRequests();
    auto sent = s->SendSms("+252611", "hi \"there\"");
    ASSERT_EQ(sent.has_value(), c.ok);
    // Both the Result/Status and result/status spellings count; an HTML body fails with a message
    // the case does not pin, so its prefix is empty.
    if (c.ok) EXPECT_EQ(*sent, c.reply.body);
    else EXPECT_TRUE(sent.error().starts_with(c.error)) << sent.error();

    auto req = gw.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/Send");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.Get("Authorization"), "Basic " + common::crypto::Base64Encode("user:pa:ss"));
    // Quotes in the text are escaped in the JSON, which ends in a newline; the credentials travel
    // in the body as well as in the header.
    EXPECT_EQ(req.body, R"({"mobile":"+252611","message":"hi \"there\"","username":"user","password":"pa:ss"})" "\n");
  }
}

TEST(Dhiraagu, MessageIsAWellFormedDocumentHoldingTheTextAsGiven) {
  support::StandIn gw;
  auto s = dhiraagu::New(gw.url(), "u<1>", "p&w");
  // Every field carries XML special characters, and "]]>" would close a CDATA section, so the text
  // must survive whatever escaping the builder uses.
  auto sent = s->SendSms("9607&77", "a<b & c]]> \"d\"");
  ASSERT_TRUE(sent) << sent.error();
  // A dhiraagu success yields an empty string rather than the reply body.
  EXPECT_EQ(*sent, "");
  auto req = gw.last();
  EXPECT_EQ(req.path, "/partners/xmlMessage.jsp");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(req.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

  pugi::xml_document doc;
  // load_string fails on a malformed document, so an unescaped < or & in any field stops the test
  // here.
  ASSERT_TRUE(doc.load_string(req.body.c_str())) << req.body;
  auto msg = doc.child("TELEMESSAGE").child("TELEMESSAGE_CONTENT").child("MESSAGE");
  EXPECT_TRUE(msg.child("MESSAGE_INFORMATION").child("SUBJECT"));
  auto login = msg.child("USER_FROM").child("CIML").child("NAML").child("LOGIN_DETAILS");
  EXPECT_STREQ(login.child_value("USER_NAME"), "u<1>");
  EXPECT_STREQ(login.child_value("PASSWORD"), "p&w");
  auto text = msg.child("MESSAGE_CONTENT").child("TEXT_MESSAGE");
  EXPECT_STREQ(text.child_value("MESSAGE_INDEX"), "0");
  EXPECT_STREQ(text.child_value("TEXT"), "a<b & c]]> \"d\"");
  auto device = msg.child("USER_TO").child("CIML").child("DEVICE_INFORMATION");
  EXPECT_STREQ(device.child("DEVICE_TYPE").attribute("DEVICE_TYPE").value(), "SMS");
  EXPECT_STREQ(device.child_value("DEVICE_VALUE"), "9607&77");
  EXPECT_STREQ(doc.child("TELEMESSAGE").child_value("VERSION"), "1.6");
}

TEST(DhiraaguAndTermii, OnlyA2xxAnswerIsSent) {
  support::StandIn gw;
  auto d = dhiraagu::New(gw.url(), "u", "p");
  auto t = termii::New({.BaseURL = gw.url()});
  // The same three replies run against both clients through the shared SendSms interface: 202
  // counts as sent, 500 and 401 do not.
  for (auto* s : {d.get(), t.get()}) {
    gw.SetDefault(Reply::Text("queued", 202));
    EXPECT_TRUE(s->SendSms("1", "m"));
    gw.SetDefault(Reply::Html500());
    EXPECT_FALSE(s->SendSms("1", "m"));
    gw.SetDefault(Reply::Text("", 401));
    EXPECT_FALSE(s->SendSms("1", "m"));
  }
}

TEST(Termii, SendsItsSettingsAsJson) {
  support::StandIn gw;
  ScopedEnv base("termii_base_url", gw.url()), key("termii_api_key", "K&1"), from("termii_send_sms_from", "Portal"),
      channel("termii_send_sms_channel", "generic");
  auto s = sms::InitSmsService("termii");
  ASSERT_TRUE(s->SendSms("234801", "code: <1>"));
  auto req = gw.last();
  EXPECT_EQ(req.path, "/api/sms/send");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"to":"234801","from":"Portal","sms":"code: \u003c1\u003e","type":"plain","channel":"generic","api_key":"K\u00261"})" "\n");
  // Read when the gateway was chosen: a later change of the environment is not seen.
  ScopedEnv other("termii_send_sms_channel", "dnd");
  ASSERT_TRUE(s->SendSms("234801", "x"));
  // Only the channel is searched for, since the message differs from the first call.
  EXPECT_NE(gw.last().body.find(R"("channel":"generic")"), std::string::npos);
}

TEST(InitSmsService, OnlyTheExactNameChoosesAGateway) {
  support::StandIn gw;
  gw.SetDefault(Reply::Json(R"({"cnt":1})"));
  ScopedEnv url("smsc_service_url", gw.url() + "/?"), login("sms_service_login", "l"), pass("sms_service_pass", "p"),
      sender("smsc_sender_name", "S");
  // Upper case, empty and a trailing blank each give a client that reports success with an empty
  // reply and sends nothing.
  for (const char* name : {"SMSC", "", "smsc "}) {
    SCOPED_TRACE(name);
    auto sent = sms::InitSmsService(name)->SendSms("1", "m");
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, "");
  }
  EXPECT_EQ(gw.count(), 0u);
  auto sent = sms::InitSmsService("smsc")->SendSms("1", "m");
  ASSERT_TRUE(sent);
  EXPECT_EQ(gw.count(), 1u);
  // The smsc settings come from the environment and keep the same parameter order as a directly
  // built client.
  EXPECT_EQ(gw.last().target, "/?login=l&psw=p&phones=1&mes=m&fmt=3&sender=S&cost=3");
}

}  // namespace
