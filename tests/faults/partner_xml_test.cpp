// The built portal against large partner bodies: XML that would cost many times its size once
// parsed, and large JSON notifications whose memory must go back once they are answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using faults::BookingCore;
using faults::Portal;

// Resident memory of a process in MiB from /proc/<pid>/status: now (VmRSS) or its peak (VmHWM);
// -1 when unreadable.
long StatusMiB(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size())) / 1024;
  return -1;
}
long RssMiB(pid_t pid) { return StatusMiB(pid, "VmRSS:"); }
long PeakMiB(pid_t pid) { return StatusMiB(pid, "VmHWM:"); }

class PartnerBodies : public testsupport::DbTest {
 protected:
  // Under AddressSanitizer freed memory waits in a quarantine before it can be used again; a
  // small one keeps the figures about the portal, not about the sanitizer.
  void StartPortal() {
    const auto& c = tdb().Config();
    portal_ = std::make_unique<Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                       core_.port());
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS",
                 std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
  }

  // `n` clients post `body` to `path` at once, each on a connection of its own; their statuses
  // and bodies.
  std::vector<std::pair<int, std::string>> PostInParallel(const std::string& path, const std::string& body,
                                                          const std::string& contentType, int n) {
    std::vector<std::pair<int, std::string>> got(static_cast<size_t>(n), {0, ""});
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        web::HttpClient client(faults::PartnerClientOptions());
        web::Headers h;
        h.Set("Content-Type", contentType);
        auto res = client.Do("POST", portal_->url() + path, h, body, {.fresh_connection = true});
        if (res) got[static_cast<size_t>(i)] = {res->status, res->body};
      });
    }
    for (auto& t : clients) t.join();
    return got;
  }

  BookingCore core_{SIZE_MAX, faults::SystemListJson({{"QIWI", osmptest::QiwiParams()},
                                                      {"CKassa", {{"Password", "ckassa-secret"}}}})};
  std::unique_ptr<Portal> portal_;
};

constexpr size_t kBody = 8u << 20;

// Sixteen 8 MiB bodies of nested start tags at once to the merchant SOAP service, then sixteen
// to CKassa: the web layer holds each body, but none of them is built into a document tree (a
// tree of such a body once cost some 40 times its size). Each is answered as malformed XML is.
TEST_F(PartnerBodies, LargeXmlBodiesAreRefusedBeforeTheyAreParsed) {
  StartPortal();
  std::string nested;
  nested.reserve(kBody);
  while (nested.size() + 3 <= kBody) nested += "<a>";
  const long before = RssMiB(portal_->pid());
  const auto soap = PostInParallel("/customer_api/callbacks/osmp/payme", nested, "text/xml", 16);
  for (size_t i = 0; i < soap.size(); ++i) EXPECT_EQ(soap[i], std::make_pair(200, std::string())) << i;
  // CKassa's seven envelope bytes, then the same document.
  const auto ckassa = PostInParallel("/customer_api/callbacks/osmp/ckassa", "params=" + nested.substr(9),
                                     "application/xml", 16);
  for (size_t i = 0; i < ckassa.size(); ++i)
    EXPECT_EQ(ckassa[i], std::make_pair(200, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"))) << i;
  const long peak = PeakMiB(portal_->pid());
  std::cout << "resident MiB: " << before << " before, " << peak << " at the peak\n";
  EXPECT_LT(peak - before, 600) << "MiB above the start";
  EXPECT_TRUE(portal_->Running()) << portal_->Output();
}

// Forty 8 MB notifications at once, four rounds. Their bodies are held while they wait for a
// worker, but none is parsed: the documents of such bodies once cost several times their size
// at the peak, and with glibc's allocator much of that memory stayed with the process for good.
TEST_F(PartnerBodies, LargeTinkoffNotificationsAreNotParsedAndTheirMemoryGoesBack) {
  StartPortal();
  std::string json = "{\"OrderId\":[";
  while (json.size() + 4 < 8'000'000) json += "\"a\",";
  json += "1]}";
  const long before = RssMiB(portal_->pid());
  for (int round = 0; round < 4; ++round) {
    const auto got = PostInParallel("/customer_api/callbacks/tinkoff_notification", json, "application/json", 40);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::make_pair(200, std::string("OK"))) << round << " " << i;
  }
  const long peak = PeakMiB(portal_->pid());
  long rss = RssMiB(portal_->pid());
  support::WaitUntil([&] { return (rss = RssMiB(portal_->pid())) < before + 100; }, 30s);
  std::cout << "resident MiB: " << before << " before, " << peak << " at the peak, " << rss << " after\n";
  // Forty bodies held at once are 320 MB; their documents were several times that.
  EXPECT_LT(peak - before, 800) << "MiB above the start";
  EXPECT_LT(rss, before + 100) << "MiB resident";
}

}  // namespace
