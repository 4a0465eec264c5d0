// The built portal against clients out to stop it or to make it hold memory: oversized heads,
// bodies that never end, queries of very many parameters. A customer's plain request is answered
// all the while, and the process's memory comes back down afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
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
using faults::RawConnection;

using faults::kSanitized;

// Resident memory of a process in MiB, from /proc/<pid>/status; -1 when unreadable.
long RssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  return -1;
}

class HostileClients : public testsupport::DbTest {
 protected:
  // The portal against a core that answers. Under AddressSanitizer freed memory waits in a
  // quarantine (256 MiB by default) before it can go back to the system, and every thread's
  // frames get a second stack of their own; a small quarantine and no second stacks keep the
  // memory figures about the portal, not about the sanitizer.
  void StartPortal(const std::string& bodyTimeoutSeconds = "") {
    const auto& c = tdb().Config();
    portal_ = std::make_unique<Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                       core_.port());
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    if (!bodyTimeoutSeconds.empty()) portal_->Set("request_body_timeout", bodyTimeoutSeconds);
    ASSERT_TRUE(portal_->Start());
  }

  // A customer's plain request on a connection of its own.
  bool Answered() {
    web::HttpClient client(faults::PartnerClientOptions());
    auto res = client.Do("GET", portal_->url() + "/customer_api/", {}, {}, {.fresh_connection = true});
    return res && res->status == 200 && res->body == "{}\n";
  }

  // Waits until the portal's resident memory is below `mib`; the last reading.
  long RssFallsBelow(long mib) {
    long rss = RssMiB(portal_->pid());
    support::WaitUntil([&] { return (rss = RssMiB(portal_->pid())) < mib; }, 30s);
    return rss;
  }

  BookingCore core_;
  std::unique_ptr<Portal> portal_;
};

// A header field of 64 KiB once ended the process from inside the parser.
TEST_F(HostileClients, OversizedHeaderIsRefusedAndServiceGoesOn) {
  StartPortal();
  const std::string big(65534, 'a');
  for (const std::string& field : {"X-A: " + big, big + ": v", "Cookie: " + std::string(1u << 20, 'c')}) {
    RawConnection c(portal_->port());
    ASSERT_TRUE(c.open());
    std::thread sender([&] { c.Send("GET /customer_api/ HTTP/1.1\r\nHost: portal\r\n" + field + "\r\n\r\n"); });
    EXPECT_EQ(c.StatusLine(), "HTTP/1.1 431 Request Header Fields Too Large") << field.substr(0, 8);
    sender.join();
    EXPECT_TRUE(Answered());
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output();
}

// A hundred connections each declare 8 MiB and send all of it but the last byte. The portal
// holds what they sent until their deadline, then drops them and gives the memory back.
TEST_F(HostileClients, UnfinishedBodiesAreDroppedAtTheirDeadline) {
  StartPortal(/*bodyTimeoutSeconds=*/"5");
  const long before = RssMiB(portal_->pid());
  constexpr size_t kBody = 8u << 20;
  const std::string head = "POST /customer_api/callbacks/osmp/qiwi HTTP/1.1\r\nHost: portal\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'b');
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<RawConnection>(portal_->port()));
    ASSERT_TRUE(conns.back()->open()) << i;
  }
  std::vector<std::thread> senders;
  for (auto& c : conns) senders.emplace_back([&head, &body, c = c.get()] { c->Send(head) && c->Send(body); });
  EXPECT_TRUE(Answered()) << "while the bodies come in";
  for (auto& t : senders) t.join();
  const long held = RssMiB(portal_->pid());
  EXPECT_TRUE(Answered()) << "while the bodies are held";

  for (size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->Closed()) << "connection " << i;
  // The sanitizer's own regions and shadow of the 800 MiB just freed stay partly resident: on
  // the checked build the bound is taken above the starting figure instead.
  const long bound = kSanitized ? before + 100 : 100;
  const long after = RssFallsBelow(bound);
  EXPECT_LT(after, bound) << "MiB resident; " << before << " before, " << held << " while held";
  std::cout << "resident MiB: " << before << " before, " << held << " while held, " << after << " after\n";
  EXPECT_TRUE(Answered());
}

// Parameters cost far more memory than their bytes once parsed: a hundred 1 MB queries at once,
// and a form body of two million pairs, are refused before anything parses them.
TEST_F(HostileClients, ManyParameterRequestsAreRefusedCheaply) {
  StartPortal();
  std::string pairs;
  for (size_t i = 0; pairs.size() < (1u << 20); ++i) pairs += "a=1&";
  const std::string query = "GET /customer_api/callbacks/osmp/qiwi?command=check&" + pairs +
                            " HTTP/1.1\r\nHost: portal\r\n\r\n";
  std::vector<std::string> statuses(100);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      RawConnection c(portal_->port());
      std::thread sender([&] { c.Send(query); });
      statuses[i] = c.StatusLine();
      sender.join();
    });
  }
  EXPECT_TRUE(Answered()) << "while the queries come in";
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], "HTTP/1.1 414 URI Too Long") << i;

  std::string form;
  for (int i = 0; i < 2'000'000; ++i) form += "a=1&";
  form.pop_back();
  RawConnection c(portal_->port());
  std::thread sender([&] {
    c.Send("POST /customer_api/callbacks/osmp/qiwi HTTP/1.1\r\nHost: portal\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form);
  });
  EXPECT_EQ(c.StatusLine(), "HTTP/1.1 400 Bad Request");
  sender.join();

  const long after = RssFallsBelow(150);
  EXPECT_LT(after, 150) << "MiB resident";
  EXPECT_TRUE(Answered());
}

// Client connections of the portal in the ESTABLISHED state, from /proc/net/tcp: those whose
// local port is the portal's.
int EstablishedTo(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  int n = 0;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local.ends_with(hexPort) && state == "01") ++n;
  }
  return n;
}

// The descriptors process `pid` holds for client connections of its listener on `port`: its
// sockets that /proc/net/tcp lists with that local port, the listening one left out.
int ClientDescriptors(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(hexPort) && state != "0A") inodes.insert("socket:[" + inode + "]");
  }
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    n += !ec && inodes.contains(target.string());
  }
  return n;
}

// Forty clients pipeline requests whose answers are large (a redirect repeats the 16 KB target)
// and never read them, with a small receive buffer so that the answers stall at once. Each
// connection is closed once its answer has not moved for the write deadline, well within 75 s;
// a newcomer is served all the while.
TEST_F(HostileClients, AnswersNeverReadLoseTheirConnections) {
  StartPortal();
  const std::string one = "GET //customer_api/x?" + std::string(16000, 'q') + " HTTP/1.1\r\nHost: portal\r\n\r\n";
  std::string pipeline;
  for (int i = 0; i < 12; ++i) pipeline += one;
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(portal_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    clients.push_back(fd);
  }
  // Each sends what its socket takes of the pipeline, and goes on doing so while it stays open.
  const auto topUp = [&] {
    for (int fd : clients) (void)::send(fd, pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  topUp();
  EXPECT_TRUE(support::WaitUntil([&] { return EstablishedTo(portal_->port()) >= 40; }, 10s))
      << EstablishedTo(portal_->port()) << " connections";
  EXPECT_TRUE(Answered()) << "while the answers are held";
  bool gone = false;
  while (!(gone = EstablishedTo(portal_->port()) == 0) && std::chrono::steady_clock::now() - start < 75s) {
    topUp();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(gone) << EstablishedTo(portal_->port()) << " connections still held after 75 s";
  std::cout << "held connections gone after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  EXPECT_TRUE(Answered());
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(portal_->Running()) << portal_->Output();
}

// Clients that pipeline 400 requests, end their sending side and never read (a small receive
// buffer, so that the answers stall at once). Each answer after the half-close waits a moment for
// its fate; the write deadline holds through those waits, so each connection is closed within the
// write deadline (30 s) of its answers stalling and its descriptor comes back, where 0.25 s an
// answer once held it for 90-100 s. A newcomer is served all the while.
TEST_F(HostileClients, HalfClosedPipelinesNeverReadAreClosedAtTheWriteDeadline) {
  StartPortal();
  std::string pipeline;
  for (int i = 0; i < 400; ++i) pipeline += "GET /customer_api/allowed_oauth HTTP/1.1\r\nHost: portal\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(portal_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    clients.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int fd : clients) {
    ASSERT_EQ(::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  }
  EXPECT_TRUE(support::WaitUntil([&] { return ClientDescriptors(portal_->pid(), portal_->port()) == 4; }, 10s))
      << ClientDescriptors(portal_->pid(), portal_->port()) << " descriptors";
  EXPECT_TRUE(Answered()) << "while the answers are held";
  const bool closed =
      support::WaitUntil([&] { return ClientDescriptors(portal_->pid(), portal_->port()) == 0; }, 70s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << ClientDescriptors(portal_->pid(), portal_->port()) << " descriptors still held after 70 s";
  // The write deadline, a sweep's second, and a margin for a loaded machine.
  EXPECT_LT(took, 45s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(Answered());
}

}  // namespace
