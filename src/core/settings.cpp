#include "core/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/common.h"
#include "common/json.h"
#include "common/log.h"
#include "core/internal.h"

namespace core {
namespace {

// The holder of the list. A published list is never changed: each load swaps in a new one, so
// a list handed out stays valid and may be read without the lock.
struct PaymentSystemSettings {
  PaymentSystemListPtr PaymentsSystems = std::make_shared<const PaymentSystemList>();
  std::mutex mux;
  bool loaded = false;  // a list came from the core (or a test) at least once
};

PaymentSystemSettings& paymentSystemSettings() {
  static PaymentSystemSettings* s = new PaymentSystemSettings;  // outlives the reloader at exit
  return *s;
}

// A whole text as Go's strconv.ParseFloat(s, 32) reads it: decimal or inf/nan, optional sign.
std::expected<float, std::string> ParseFloat32(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("strconv.ParseFloat: parsing \"" + std::string(s) + "\": " + std::string(why));
  };
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return fail("invalid syntax");
  }
  if (t.empty() || t.find('(') != std::string_view::npos) return fail("invalid syntax");
  float value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ptr != t.data() + t.size()) return fail("invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is an error.
    double wide = std::strtod(std::string(t).c_str(), nullptr);
    if (std::fabs(wide) < 1) return std::signbit(wide) ? -0.0f : 0.0f;
    return fail("value out of range");
  }
  if (ec != std::errc()) return fail("invalid syntax");
  return value;
}

bool IsGroup(int64_t group, const std::vector<int64_t>& groups) {
  for (int64_t g : groups)
    if (g == group) return true;
  return false;
}

}  // namespace

std::string Find(const PaymentSystem& ps, std::string_view label) {
  for (const auto& d : ps.Data)
    if (d.Name == label) return d.Value;
  return {};
}

bool FindIsEnabled(const PaymentSystem& ps) { return Find(ps, "Enabled") == "yes"; }

bool FindIsRecurrentAvailable(const PaymentSystem& ps) { return Find(ps, "Is recurrent available") == "yes"; }

std::expected<float, std::string> GetPaymentFee(const PaymentSystem& ps) {
  for (const auto& d : ps.Data)
    if (d.Name == "Payment fees(Percent)") return ParseFloat32(d.Value);
  return std::unexpected(std::string("Payment fee is not specified"));
}

// The lock guards only the pointer: every request of every terminal takes it, so the search
// and the copy of the record run outside it on the immutable list.
namespace {
PaymentSystemListPtr currentList() {
  auto& s = paymentSystemSettings();
  std::lock_guard lock(s.mux);
  return s.PaymentsSystems;
}
}  // namespace

PaymentSystem GetPaymentSystem(std::string_view name, const std::vector<int64_t>& groups) {
  const PaymentSystemListPtr held = currentList();
  return GetPaymentSystem(*held, name, groups);
}

PaymentSystem GetPaymentSystem(const PaymentSystemList& list, std::string_view name,
                               const std::vector<int64_t>& groups) {
  // A record of the customer's own group wins over a group-0 record wherever it stands.
  for (const auto& ps : list)
    if (ps.Name == name && IsGroup(ps.GroupID, groups) && FindIsEnabled(ps)) return ps;
  for (const auto& ps : list)
    if (ps.Name == name && ps.GroupID == 0 && FindIsEnabled(ps)) return ps;
  return PaymentSystem{};
}

std::expected<PaymentSystem, std::string> GetPaymentSystemViaID(int64_t id) {
  const PaymentSystemListPtr held = currentList();
  for (const auto& ps : *held)
    if (ps.ID == id) return ps;
  return std::unexpected("Payment system with id: " + std::to_string(id) + " not found");
}

bool PaymentSystemsLoaded() {
  auto& s = paymentSystemSettings();
  std::lock_guard lock(s.mux);
  return s.loaded;
}

PaymentSystemListPtr GetAllPaymentSystems() {
  auto& s = paymentSystemSettings();
  std::lock_guard lock(s.mux);
  return s.PaymentsSystems;
}

namespace internal {

void SetPaymentSystems(PaymentSystemListPtr list) {
  auto& s = paymentSystemSettings();
  std::lock_guard lock(s.mux);
  s.PaymentsSystems = list ? std::move(list) : std::make_shared<const PaymentSystemList>();
  s.loaded = true;
}

void ForgetPaymentSystems() {
  auto& s = paymentSystemSettings();
  std::lock_guard lock(s.mux);
  s.PaymentsSystems = std::make_shared<const PaymentSystemList>();
  s.loaded = false;
}

void StartSettingsReloader() {
  // Destroyed at exit: the stop request wakes its sleep and any waiting hand-over.
  static std::jthread reloader([](std::stop_token stop) { settingsReloader(stop); });
}

}  // namespace internal

bool getPaymentSystems(std::stop_token stop) {
  auto res = internal::Call("GET", "/settings/payment_systems");
  if (!res) {
    common::log::Error("Payment settings not loaded, error: ", res.error().text);
    return false;
  }
  if (res->status != 200) {
    common::log::Error("Payment settings not loaded");
    return false;
  }
  common::log::Info("Payment settings updated");

  // Anything but an array or null keeps the held list (which is still handed over).
  PaymentSystemListPtr fresh;
  if (auto parsed = common::json::Parse(res->body)) {
    if (parsed->is_null()) {
      fresh = std::make_shared<const PaymentSystemList>();
    } else if (parsed->is_array()) {
      PaymentSystemList list;
      list.reserve(parsed->get_array().size());
      for (const auto& e : parsed->get_array()) list.push_back(ReadPaymentSystem(e));
      fresh = std::make_shared<const PaymentSystemList>(std::move(list));
    }
  }

  PaymentSystemListPtr held;
  const bool loaded = fresh != nullptr;
  {
    auto& s = paymentSystemSettings();
    std::lock_guard lock(s.mux);
    if (fresh) {
      s.PaymentsSystems = std::move(fresh);
      s.loaded = true;
    }
    held = s.PaymentsSystems;
  }
  // Outside the lock: a listener may be waiting for requests that look up payment systems. A
  // listener that has closed its queue is passed over; the others still get the list.
  for (const auto& channel : internal::ReloadSettingsChannels()) {
    if (!channel) continue;
    if (!channel->Send(held, stop) && stop.stop_requested()) return loaded;
  }
  return loaded;
}

void settingsReloader(std::stop_token stop, std::chrono::milliseconds unit, std::chrono::milliseconds retry) {
  auto delay = internal::ParseInt(common::Getenv("settings_reload_delay"));
  if (!delay) {
    common::log::Error("Error in settings reloader: ", delay.error(), " (key settings_reload_delay)");
    common::FatalExit(1, "Settings reloader cannot run");
  }
  // A negative period would reload without a pause; it is taken as a single load.
  if (*delay < 0) common::log::Warning("Negative settings_reload_delay, payment settings are loaded once");
  std::mutex mu;
  std::condition_variable_any cv;
  auto sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  };

  // Until a first list is loaded every payment system reads as disabled: a core that was away
  // at start is asked again soon, not a whole period (or, for "load once", never) later.
  for (int failed = 0; !stop.stop_requested(); ++failed) {
    if (getPaymentSystems(stop)) {
      common::log::Info("Payment settings list loaded", failed > 0 ? fmt::format(" after {} failed attempts", failed) : "");
      break;
    }
    sleep(retry);
  }
  if (*delay <= 0) return;
  // Far beyond any useful period, and small enough not to overflow the clock.
  const int64_t steps = std::min<int64_t>(*delay, 100'000'000);
  for (;;) {
    sleep(unit * steps);
    if (stop.stop_requested()) return;
    getPaymentSystems(stop);
  }
}

}  // namespace core
