#pragma once
// What the notification tests share: the test database, an smsc stand-in behind the real smsc
// gateway, and an SMTP sink speaking real SMTP with STARTTLS.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "notifications/smtp.h"
#include "sms/smsc/smsc.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/standin.h"

namespace notiftest {

class NotificationTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    gw_.SetDefault(support::Reply::Json(R"({"cnt":1})"));
    sms_ = smsc::New({.URL = gw_.url() + "/?", .Login = "l", .Password = "p", .SenderName = "S"});
  }

  void AddUser(int64_t id, const std::string& email, const std::string& phone) {
    tdb().Exec("INSERT INTO users (id, login, password, email, mobile_telephone) VALUES (" + std::to_string(id) +
               ", 'user" + std::to_string(id) + "', 'pw', '" + email + "', '" + phone + "')");
  }
  void AddPolicy(int64_t user, bool email, bool sms, bool push) {
    tdb().Exec("INSERT INTO user_notification_policy (id, send_email, send_sms, send_push) VALUES (" +
               std::to_string(user) + ", " + std::to_string(email) + ", " + std::to_string(sms) + ", " +
               std::to_string(push) + ")");
  }
  void AddTemplate(int64_t id, bool email, bool sms, bool push) {
    tdb().Exec("INSERT INTO user_notification_messages_templates (id, send_email, send_sms, send_push) VALUES (" +
               std::to_string(id) + ", " + std::to_string(email) + ", " + std::to_string(sms) + ", " +
               std::to_string(push) + ")");
  }
  int64_t Queue(int64_t user, int64_t templateId, const std::string& subject, const std::string& message) {
    tdb().Exec("INSERT INTO user_notification_messages (user_id, template_id, subject, message) VALUES (" +
               std::to_string(user) + ", " + std::to_string(templateId) + ", '" + subject + "', '" + message + "')");
    return std::stoll(*tdb().Scalar("SELECT MAX(id) FROM user_notification_messages"));
  }
  // executed | retries | sending_method | error
  std::string Row(int64_t id) {
    auto rows = tdb().Query("SELECT executed, retries, sending_method, error FROM user_notification_messages "
                            "WHERE id = " + std::to_string(id));
    if (rows.empty()) return "";
    return *rows[0][0] + "|" + *rows[0][1] + "|" + *rows[0][2] + "|" + *rows[0][3];
  }

  support::StandIn gw_;
  std::shared_ptr<sms::ISmsService> sms_;
};

// A real SMTP server (python3-aiosmtpd) that offers STARTTLS with a certificate made for the
// test, takes AUTH only over TLS, and writes each message it accepts as dir/msgN.json. `plain`:
// it offers no STARTTLS and takes AUTH in the clear.
class SmtpSink {
 public:
  SmtpSink(const std::string& user, const std::string& password, bool plain = false) {
    support::ProcessOptions gen;
    gen.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "key.pem", "-out",
                dir_ / "cert.pem", "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    auto made = support::RunProcess("/usr/bin/openssl", gen, std::chrono::seconds(60));
    EXPECT_EQ(made.status, 0) << made.err;
    support::ProcessOptions po;
    po.inheritEnv = true;
    po.args = {(std::filesystem::path(__FILE__).parent_path() / "smtp_sink.py").string(), dir_ / "cert.pem", dir_ / "key.pem", dir_.path(), user, password};
    if (plain) po.args.push_back("plain");
    proc_ = std::make_unique<support::Process>("/usr/bin/python3", po);
    const bool up = support::WaitUntil([&] { return proc_->Stdout().find('\n') != std::string::npos; },
                                       std::chrono::seconds(30));
    EXPECT_TRUE(up) << proc_->Stderr() << "\n(python3-aiosmtpd is needed: apt-get install python3-aiosmtpd)";
    if (up) port_ = std::stoi(proc_->Stdout());
    notifications::internal::SetCaFile(dir_ / "cert.pem");
  }
  ~SmtpSink() { notifications::internal::SetCaFile(""); }

  int port() const { return port_; }
  // The n-th message (1-based), waited for.
  boost::json::object Message(int n) {
    const std::string path = dir_ / ("msg" + std::to_string(n) + ".json");
    if (!support::WaitUntil([&] { return !support::ReadFile(path).empty(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "no message " << n << "\n" << proc_->Stderr();
      return {};
    }
    return boost::json::parse(support::ReadFile(path)).as_object();
  }
  // One line ("PLAIN tls=False") for each AUTH the server received.
  std::string Auths() const { return support::ReadFile(dir_ / "auth"); }

 private:
  support::TempDir dir_;
  std::unique_ptr<support::Process> proc_;
  int port_ = 0;
};

}  // namespace notiftest
