// A demo billing core for the local run (scripts/run). It serves a payment-system list that
// switches on QIWI, the merchant SOAP service for Payme, Uzum Bank and Kaspi Bank on the portal's
// own port, accepts every booking and prints it. It holds no money and keeps nothing: a real
// deployment points core_rest_api_host/core_rest_api_port at the billing core instead.
//
//   demo_core [--port N]     N = 0 (the default): a free port; the first line names it
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/money.h"
#include "common/numbers.h"
#include "standin/payment_systems.h"
#include "standin/standin.h"

namespace {

// One console line per event; handlers run on several threads.
void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Settings every demo protocol shares: subscribers by account id (alice pays into 1001), the
// billing's currency 1, the whole sum booked and the Internet switched on. Each protocol books
// with a payment method of its own, so the console tells them apart.
support::SystemParams Booking(std::string_view method) {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "1"},
          {"Payment method ID", std::string(method)},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "0"}};
}

support::SystemParams WithLogin(support::SystemParams params, std::string login, std::string password) {
  params.insert(params.begin(), {{"Login", std::move(login)}, {"Password", std::move(password)}});
  return params;
}

// No "Port" setting: every protocol is served on the portal's API port, under
// /customer_api/callbacks/osmp. Group 0: terminals look only at systems for every group.
std::vector<core::PaymentSystem> DemoSystems() {
  return {
      support::System("QIWI", Booking("1"), 1),
      support::System("Payme", WithLogin(Booking("2"), "payme", "payme-demo"), 2),
      support::System("UzumBankUZ", WithLogin(Booking("3"), "uzum", "uzum-demo"), 3),
      support::System("KaspiBank", Booking("4"), 4),
  };
}

void Answer(web::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

std::string ErrorJson(std::string_view text) {
  common::json::Writer j;
  j.BeginObject().Key("error").String(text).EndObject();
  return j.Finish();
}

void Book(web::ResponseWriter& w, web::Request& r) {
  int64_t account = 0, method = 0;
  double amount = 0;
  std::string comment;
  std::string error;
  if (auto parsed = common::json::Parse(r.Body()); !parsed) {
    error = parsed.error();
  } else if (!parsed->is_object()) {
    error = "the booking is not a JSON object";
  } else {
    common::json::ObjectReader read(parsed->get_object(), /*strict=*/true);
    read.Field("account_id", account).Field("payment_incurrency", amount).Field("method", method);
    read.Field("comment", comment);
    error = read.error();
  }
  if (!error.empty()) {
    Say("Booking refused: " + error);
    return Answer(w, 400, ErrorJson("Invalid booking: " + error));
  }
  Say("Booking: account " + std::to_string(account) + ", amount " + common::money::FormatFixed2(amount) +
      ", method " + std::to_string(method) + ", comment \"" + comment + "\"");
  Answer(w, 200, "{}\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--port") {
    auto n = common::ParseInt64(args[1]);
    if (!n || *n < 0 || *n > 65535) {
      std::fprintf(stderr, "demo_core: the port must be a number from 0 to 65535\n");
      return 2;
    }
    port = static_cast<uint16_t>(*n);
  } else if (!args.empty()) {
    std::fprintf(stderr, "usage: demo_core [--port N]\n");
    return 2;
  }

  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string list = support::PaymentSystemsJson(DemoSystems());
  std::unique_ptr<support::StandIn> core;
  try {
    core = std::make_unique<support::StandIn>(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_core: %s\n", e.what());
    return 1;
  }
  support::StandIn& served = *core;
  served.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    served.ClearRequests();  // a long run keeps no history
    const std::string target = r.Method() + " " + r.Path();
    if (target == "GET /api/settings/payment_systems") return Answer(w, 200, list);
    if (target == "POST /api/tariffing/payments") return Book(w, r);
    // Anything else would otherwise look done to the portal.
    Say("Not served by the demo core: " + target);
    Answer(w, 404, ErrorJson("Not served by the demo core: " + target));
  });

  Say("Demo billing core listens on " + served.url() + "/api");
  Say("Payment systems: QIWI, Payme (login payme, password payme-demo), "
      "UzumBankUZ (login uzum, password uzum-demo), KaspiBank");
  int sig = 0;
  sigwait(&stop, &sig);
  core.reset();
  Say("Demo billing core stopped");
  return 0;
}
