#pragma once
// The core client's own plumbing, shared by its source files and reachable by its tests.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/core.h"
#include "core/list_queue.h"
#include "web/http_client.h"

namespace core {

// The request frame: POST of a ready JSON text to `path`.
CoreResult coreRequest(std::string_view json, std::string_view path);
// The request frame: DELETE of `path` (with its query), no body.
CoreResult coreDeleteRequest(std::string_view path);

// One load of the payment-system list and its hand-over to the listeners; a stop request
// abandons a hand-over that is still waiting. True when the core's answer became the held list.
bool getPaymentSystems(std::stop_token stop = {});
// While no list has ever been loaded, a failed load is tried again after this long, whatever
// settings_reload_delay says: until then every payment system reads as disabled.
inline constexpr std::chrono::seconds kFirstLoadRetry{5};
// The reloader task. `unit` is the length of one step of settings_reload_delay (a minute;
// tests shorten it), `retry` the pause between attempts until the first list is loaded.
// Returns after the first loaded list when the delay is 0, or when `stop` is requested.
void settingsReloader(std::stop_token stop, std::chrono::milliseconds unit = std::chrono::minutes(1),
                      std::chrono::milliseconds retry = kFirstLoadRetry);

namespace internal {

using Exchange = std::expected<web::HttpClient::Response, web::HttpClient::Error>;

// Steps 1 to 3 of the frame: `method` to the base address + `path` with the token cookie and
// no other header. `beforeSending`: the client's hook of the moment the request is written.
Exchange Call(std::string_view method, std::string_view path, std::string_view body = {},
              std::function<bool(std::string&)> beforeSending = {});
// The whole frame with any method: (true, "OK") on 200, else the core's "error" text.
CoreResult Frame(std::string_view method, std::string_view path, std::string_view body);
// The frame of a POST that moves money without an order (a charge, a revoke, a fund move): a
// money call named `names` for as long as it runs; refused unsent once the stop began; the result
// tells a refusal (4xx) from an unknown outcome as a booking's does.
MoneyResult MoneyFrame(MoneyKind kind, const BookingLine& names, std::string_view path, std::string_view body);
// The same under a place the caller took.
MoneyResult MoneyFrame(const MoneyCall& place, const BookingLine& names, std::string_view path, std::string_view body);
// What the core keeps of a booking or reversal, its order's date included, for its lines.
struct DatedBody {
  int64_t date = 0;
  BookingLine kept{};
};
// The send of every money call: the POST, or nothing (nullopt) when `place` got no place or the
// stop has begun since it was taken, up to the moment the request is written. Its send time is
// read once its connection is made, and recorded with `dated`. `outlivesRequest`: once sent,
// the call and the writes of its outcome are no longer bound by the request's deadline (a
// booking).
std::optional<Exchange> SendMoney(const MoneyCall& place, std::string_view path, std::string_view body,
                                  bool outlivesRequest = false, const DatedBody* dated = nullptr);
// A customer's own action that may charge the customer: a money call (CustomerCharge) named
// `names`, and, whenever the core did not accept it, the line "Customer charge failed, <names>:
// <outcome>". A body that could not be encoded is refused unsent.
CoreResult CustomerCharge(const BookingLine& names, std::string_view path, const common::json::Writer& body);

// The "error" text of a refusal body; empty when the body is not such an object.
std::string ErrorText(std::string_view body);
// The same, strictly: `decode_error` tells why the body could not be read, empty when it could.
std::string ErrorText(std::string_view body, std::string& decode_error);

// A text as one URL query component: unreserved bytes kept, every other byte as %XX.
std::string QueryComponent(std::string_view s);

// Go-style integer parse of a whole text: optional sign, decimal digits, nothing else.
std::expected<int64_t, std::string> ParseInt(std::string_view s);

// The listener queues that Init stored.
std::vector<std::shared_ptr<ListQueue>> ReloadSettingsChannels();
// Starts settingsReloader as a task of its own; a stop request wakes it at once.
void StartSettingsReloader();

// Settings that only tests change.
void SetCoreRestApi(std::string url);
// The token cookie's value, which Init reads from core_token.
void SetCoreToken(std::string token);
void SetReloadSettingsChannels(std::vector<std::shared_ptr<ListQueue>> channels);
void SetClientOptions(const web::HttpClientOptions& options);
// Replaces the held payment-system list (as a load does, without hand-over).
void SetPaymentSystems(PaymentSystemListPtr list);
// Back to the state at start: an empty list, never loaded.
void ForgetPaymentSystems();

}  // namespace internal
}  // namespace core
