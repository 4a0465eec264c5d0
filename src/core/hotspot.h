#pragma once
// Hotspot users and sessions as the billing core must know them.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// A hotspot user as the portal caches it and sends it to the core.
struct HotSpotUser {
  int64_t ClientTariffID = 0;
  std::string Login;
  std::string Password;
  std::string Key;        // session key, a random UUID text per session
  std::string IPaddress;
  std::chrono::system_clock::time_point LastUpdate{};  // written in the process's local zone
  bool IsCardUser = false;
  bool SmsSended = false;
  // A registration that stands for a customer: the customer's id, 0 for any other record. It
  // holds the customer's login as stored and no password: a login through it is checked against
  // the customer's row as the billing holds it then. The portal's own, not among the fields the
  // core is sent.
  int64_t CustomerID = 0;
};

struct HotSpotCloseSession {
  std::string Key;
  std::string IPaddress;
};

// The core's answer to the first three calls.
struct CoreRespRefreshHSsession {
  int64_t UserID = 0;
};

// The captive portal's login request as the customer API reads it.
struct CaptiveUserLogin {
  int64_t UserID = 0;
  std::string Password;
  std::string Login;
  std::string IPaddress;
};
// Members "UserID", "password", "login", "ip_address"; false (strict only) on a wrong type.
bool ReadCaptiveUserLogin(const boost::json::object& o, CaptiveUserLogin& out, bool strict = true);

// ok and message as the core client's action calls; `resp.UserID` is 0 unless ok.
struct HotSpotResult {
  bool ok = false;
  std::string message;
  CoreRespRefreshHSsession resp;
};

HotSpotResult AddUserHStariff(const HotSpotUser& user);
HotSpotResult InitHSsession(const HotSpotUser& user);
// On a refusal the message is the core's whole answer, which the keep-alive passes on.
HotSpotResult UpdateHSUser(const HotSpotUser& user);
// ok only on 200 with "result" exactly "ok"; the message is then "OK", else empty.
struct CloseResult {
  bool ok = false;
  std::string message;
};
CloseResult CloseHotSpotSession(const HotSpotCloseSession& session);

}  // namespace core
