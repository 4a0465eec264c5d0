#include "api/http/tv24.h"

#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

#include "api/http/http.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "common/numbers.h"
#include "core/core.h"
#include "core/services.h"
#include "payments/terminals/pay_step.h"
#include "web/basic_auth.h"

namespace http {

namespace {

// A customer's packet requests are handled one at a time; other customers' never wait for them. A
// charge can hold its customer for the core's whole call bound, so a request waits for it only
// within the lock bound and its own deadline.
osmp::PayLock tv24PacketMutex;
constexpr std::string_view kPacketLockName = "24TV packet";

void Reply(web::ResponseWriter& w, common::json::Writer& j) { w.Write(j.Finish()); }

void Fail(web::ResponseWriter& w, std::string_view msg, bool authRoute = false) {
  common::json::Writer j;
  j.BeginObject().Key("status").Int(-1);
  if (authRoute) j.Key("err").Int(-1);
  j.Key("errmsg").String(msg).EndObject();
  Reply(w, j);
}

// Logs and answers `msg` as the failure.
void LogFail(web::ResponseWriter& w, std::string_view msg, bool authRoute = false) {
  common::log::Error(msg);
  Fail(w, msg, authRoute);
}

// The steps every route starts with; false when the request has been answered.
bool Gate(web::ResponseWriter& w, const web::Request& r, const char* arrival, bool authRoute = false) {
  common::log::Info(arrival);
  auto enabled = services.db->GetKelmSettings("24tv_is_enabled");
  if (!enabled || *enabled != "1") {
    LogFail(w, "24tv is disabled", authRoute);
    return false;
  }
  const std::string login = services.db->GetKelmSettings("24tv_login").value_or("");
  const std::string password = services.db->GetKelmSettings("24tv_password").value_or("");
  if (!web::BasicAuthMatches(r, login, password)) {
    LogFail(w, "Basic auth failed", authRoute);
    return false;
  }
  return true;
}

void Found(web::ResponseWriter& w, const domain::User& u) {
  common::log::Info("User found");
  common::json::Writer j;
  j.BeginObject().Key("user_id").Int(u.ID).EndObject();
  Reply(w, j);
}

// One JSON value from the front of `body`, as a stream decoder reads it: what follows the
// value is not read. On failure the error text and the part not consumed.
struct Decoded {
  boost::json::value value;
  std::string error;
  std::string rest;
};
Decoded DecodeFront(std::string_view body) {
  Decoded out;
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    out.error = ec.message();
    out.rest = std::string(body.substr(std::min(used, body.size())));
    return out;
  }
  out.value = p.release();
  return out;
}

// The member `name` as an object reader; null or absent leaves the record as it is.
bool Sub(common::json::ObjectReader& parent, std::string_view name, const std::function<void(common::json::ObjectReader&)>& read) {
  const boost::json::value* v = parent.Get(name);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) {
    parent.Fail("json: cannot unmarshal " + std::string(to_string(v->kind())) + " into field " + std::string(name));
    return false;
  }
  common::json::ObjectReader sub(v->get_object());
  read(sub);
  if (!sub.ok()) parent.Fail(sub.error());
  return sub.ok();
}

// A customer's id as a partner writes it: decimal digits only, above 0.
std::optional<int64_t> CustomerID(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto id = common::ParseInt64(text);
  if (!id || *id <= 0) return std::nullopt;
  return *id;
}

struct PacketRequest {
  int64_t TVID = 0;
  std::string ProviderUID;
  int64_t PacketID = 0;
  std::string Price, Name, Type;
  bool IsBase = false;
};

std::string ReadPacketRequest(const boost::json::value& v, PacketRequest& req) {
  if (v.is_null()) return {};
  if (!v.is_object()) return "json: cannot unmarshal " + std::string(to_string(v.kind())) + " into Go value";
  common::json::ObjectReader o(v.get_object());
  Sub(o, "user", [&](auto& u) { u.Field("id", req.TVID).Field("provider_uid", req.ProviderUID); });
  Sub(o, "packet", [&](auto& p) {
    p.Field("id", req.PacketID).Field("price", req.Price).Field("name", req.Name).Field("is_base", req.IsBase);
  });
  o.Field("type", req.Type);
  return o.error();
}

}  // namespace

void AuthCustomer(web::ResponseWriter& w, web::Request& r) {
  if (!Gate(w, r, "Got 24TV auth request", /*authRoute=*/true)) return;
  if (!r.QueryHas("ip")) return LogFail(w, "Not found ip in request", true);
  if (!r.QueryHas("phone")) return LogFail(w, "Not found phone in request", true);
  auto& db = *services.db;
  if (auto u = db.FindUserViaStaticIP(r.QueryValue("ip"))) return Found(w, *u);
  const std::string phone = r.QueryValue("phone");
  auto byDigits = db.FindUserViaPhoneNew(phone);
  if (byDigits) return Found(w, *byDigits);
  if (!byDigits.error().IsNoRows()) {
    if (auto exact = db.FindUserViaPhone(phone)) return Found(w, *exact);
  }
  common::log::Info("User not found");
  Fail(w, "User not found", true);
}

void Packet(web::ResponseWriter& w, web::Request& r) {
  // The credentials first: a request that may not charge never waits for one that may.
  if (!Gate(w, r, "Got 24TV packet(charge) request")) return;
  PacketRequest req;
  Decoded d = DecodeFront(r.Body());
  std::string err = d.error.empty() ? ReadPacketRequest(d.value, req) : d.error;
  if (!err.empty()) {
    common::log::Error("Failed parse data from 24TV: ", err);
    common::log::Error("Data from 24TV: ", common::log::Quoted(d.rest));
    return Fail(w, "Bad request");
  }
  const int64_t userID = common::ParseInt64(req.ProviderUID).value_or(0);
  // The customer as a number: two spellings of one are one key.
  const std::string customer = std::to_string(userID);
  if (!osmp::lockWithin(tv24PacketMutex, kPacketLockName, customer)) {
    common::log::Error("24TV packet not connected: another packet request of the customer held the lock past the "
                       "wait bound or this request's deadline; nothing sent to core, user id: ",
                       userID);
    return Fail(w, "Try again later");
  }
  struct Release {
    const std::string& customer;
    ~Release() { tv24PacketMutex.release(kPacketLockName, customer); }
  } release{customer};
  auto user = services.db->FindUserViaID(userID);
  if (!user) {
    common::log::Error("User not found");
    return Fail(w, "Bad request");
  }
  // A stop lets a charge in flight finish and starts none.
  const core::MoneyResult res = core::Connect24TVService(user->BasicAccount, req.PacketID, req.Price);
  if (res.stopping) {
    common::log::Info("Stopping, 24TV packet not connected; nothing sent to core");
    return Fail(w, "Try again later");
  }
  if (!res.ok) {
    core::BookingLine("Failed send add 24tv to core: ")
        .Quoted(res.message)
        .Say(", ")
        .Then(res.names)
        .Say(": ")
        .ChargeOutcome(res)
        .LogError();
    return Fail(w, res.message);
  }
  common::log::Info("Service was connected");
  common::json::Writer j;
  j.BeginObject().Key("status").Int(1).EndObject();
  Reply(w, j);
}

void Cont(web::ResponseWriter& w, web::Request& r) {
  if (!Gate(w, r, "Got 24TV cont(charge) request")) return;
  for (const char* name : {"user_id", "sum", "cont_id", "trf_id", "message"})
    if (!r.QueryHas(name)) return LogFail(w, std::string("Not found ") + name + " in request");
  const std::string contID = r.QueryValue("cont_id"), message = r.QueryValue("message");
  // A charge of nothing, of a negative sum or of no number at all is not sent to the core; one
  // that is goes in hundredths, rounded once.
  auto parsed = common::ParseDecimal(r.QueryValue("sum"));
  const auto sum = parsed ? common::money::PayableHundredths(*parsed) : std::nullopt;
  if (!sum) {
    common::log::Error("Bad sum in request: ", common::log::Quoted(r.QueryValue("sum")));
    return Fail(w, "Bad request");
  }
  // The customer charged is one the partner named: a customer's id is digits only and above 0.
  const auto userID = CustomerID(r.QueryValue("user_id"));
  if (!userID) {
    common::log::Error("Bad user_id in request: ", common::log::Quoted(r.QueryValue("user_id")));
    return Fail(w, "Bad request");
  }
  const core::MoneyResult res = core::MakeCustomServicePayment({.UserID = *userID,
                                                         .Mark = contID,
                                                         .ServiceKey = r.QueryValue("trf_id"),
                                                         .ServiceName = message,
                                                         .Comment = message,
                                                         .Amount = *sum});
  if (!res.ok) {
    // 24TV is told "failed" whatever the outcome; the line tells a refusal from an unknown one.
    core::BookingLine("Core payment failed, 24TV cont, ")
        .Then(res.names)
        .Say(": ")
        .ChargeOutcome(res)
        .LogError();
    return Fail(w, "Payment failed");
  }
  common::log::Error("Payment sent");
  common::json::Writer j;
  j.BeginObject().Key("id").String(contID).Key("status").Int(1).EndObject();
  Reply(w, j);
}

void DeleteSubscription(web::ResponseWriter& w, web::Request& r) {
  if (!Gate(w, r, "Got 24TV delete subscription request")) return;
  if (!r.QueryHas("user_id")) return LogFail(w, "Not found user_id in request");
  if (!r.QueryHas("sub_id")) return LogFail(w, "Not found sub_id in request");
  // As for a charge: the customer named is digits only and above 0, never user 0 or -1.
  const auto userID = CustomerID(r.QueryValue("user_id"));
  if (!userID) {
    common::log::Error("Bad user_id in request: ", common::log::Quoted(r.QueryValue("user_id")));
    return Fail(w, "Bad request");
  }
  int64_t packetID = 0;
  Decoded d = DecodeFront(r.Body());
  std::string err = d.error;
  if (err.empty() && !d.value.is_null()) {
    if (!d.value.is_object()) {
      err = "json: cannot unmarshal " + std::string(to_string(d.value.kind())) + " into Go value";
    } else {
      common::json::ObjectReader o(d.value.get_object());
      Sub(o, "subscription", [&](auto& s) { Sub(s, "packet", [&](auto& p) { p.Field("id", packetID); }); });
      err = o.error();
    }
  }
  if (!err.empty()) {
    common::log::Error(err);
    return Fail(w, "Failed parse data");
  }
  core::CoreResult res = core::Remove24TVService(*userID, packetID, r.QueryValue("sub_id"));
  if (!res.ok) {
    common::log::Error(res.message);
    return Fail(w, "Can't remove service");
  }
  common::log::Debug("24TV service was deleted");
  common::json::Writer j;
  j.BeginObject().Key("status").Int(1).Key("errmsg").String("").EndObject();
  Reply(w, j);
}

}  // namespace http
