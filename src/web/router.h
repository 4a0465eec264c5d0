#pragma once
// Routing table: exact paths with {name} variables, exact methods, groups by prefix with their
// own middleware. The table is built once before serving and only read afterwards.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace web {

// Whose a request is, for a lane that bounds its keys: the key whose places it takes, and the
// share whose part of the lane's workers it runs in (a customer and its hotspot guests; a
// partner's protocol). An empty share is the key's own.
struct LaneKey {
  std::string key;
  std::string share;
};

// How many of a server's handler workers the routes of one group may hold: at most `running`
// handlers at once, at most `queued` more waiting for their turn; a request beyond both is
// answered 503 at once. A slow partner family then cannot take every worker.
struct WorkerLimit {
  size_t running = 0;
  size_t queued = 0;
  // Workers held for this group alone: no other group's request takes the last of them, so a
  // partner family is served whatever the customers and visitors hold. The floors of a server
  // together keep at most half its workers (a floor that does not fit is cut to what is left).
  size_t reserved = 0;
  // A request's whole wait, its time in the queue included: a worker that takes it up later has
  // its database and outgoing calls fail at once (common::RequestDeadline). Zero: no bound.
  std::chrono::milliseconds deadline{0};
  // Set: whose the request is. Runs on an I/O thread before the request is queued: memory
  // lookups only. No value: the request is answered by `refuse` on that thread, and takes no
  // place (a session the store does not know).
  std::optional<LaneKey> (*key)(const Request&) = nullptr;
  void (*refuse)(ResponseWriter&, Request&) = nullptr;
  // The requests of one key hold at most `per_key` of the places above, running and waiting
  // together; one more is answered 503 at once, before it takes a place. Zero or "": no bound.
  size_t per_key = 0;
  // The requests of one share run on at most `share_running` of the lane's workers at once (the
  // rest wait their turn while the other shares run) and hold at most `per_share` places. Zero:
  // no bound.
  size_t share_running = 0;
  size_t per_share = 0;
};

// A partner request's protocol: its route and the partner's name in it (the universal routes),
// however the path is spelt, each terminal protocol's own.
std::optional<LaneKey> PartnerProtocol(const Request& r);

// Of a server's 64 handler workers, what one partner family may hold, how many of its requests
// may wait for them, and how many are kept for it whatever the rest of the API holds. The
// customer API's partner groups and the extra terminal listeners use the same share. One
// protocol runs on at most 12 of the 16 and holds at most three quarters of the places, so a
// slow booking of one partner leaves the family's other partners four workers.
inline constexpr WorkerLimit kPartnerWorkers{.running = 16,
                                             .queued = 256,
                                             .reserved = 6,
                                             .key = PartnerProtocol,
                                             .share_running = 12,
                                             .per_share = 204};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Wraps every route of this router and its groups; a group's middleware runs inside its
  // parent's. Middleware added first runs first.
  void Use(Middleware mw);
  // Answer paths that no route has, and known paths with a method no route takes. Only the
  // root router's handlers count; they pass through no middleware.
  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // A route of this router's prefix followed by `path`. No methods: every method.
  void Handle(std::string_view path, Handler h, std::initializer_list<std::string_view> methods = {});
  // Every path that begins with this router's prefix followed by `prefix`.
  void HandlePrefix(std::string_view prefix, Handler h,
                    std::initializer_list<std::string_view> methods = {});
  // A route whose handler, middleware included, never blocks (reads no database, calls nobody):
  // a server runs it on its I/O thread, so it is answered while every worker is held.
  void HandleInline(std::string_view path, Handler h, std::initializer_list<std::string_view> methods = {});
  // A group whose routes sit under this router's prefix followed by `prefix`; it takes its
  // place in the table at the point of this call.
  Router& Group(std::string_view prefix);
  // Puts this router's routes, and those of its groups without a limit of their own, under
  // one WorkerLimit. Before serving only.
  void LimitWorkers(WorkerLimit limit);
  // The limits of this router and of its groups, as Resolve hands them out; a server makes
  // their lanes (and keeps their floors) before it serves.
  std::vector<const WorkerLimit*> Limits() const;

  // Answers one request: clean-path redirect, routing, middleware, handler.
  void Serve(ResponseWriter& w, Request& r) const;
  // Serve split in two for a server: routes `r` (setting its path variables) and returns what
  // answers it, the matched route's handler inside its middleware or the not-found or
  // method-not-allowed handler; null when a path that is not clean was answered with its
  // redirect here. `may_block` is set for a route's own handler only (not for one added with
  // HandleInline): not-found and method-not-allowed handlers must not block, so a server may
  // run them on its I/O threads.
  // `limit` is set to the route's WorkerLimit, null when it has none.
  const Handler* Resolve(ResponseWriter& w, Request& r, bool& may_block, const WorkerLimit** limit = nullptr) const;
  // As a plain handler (for the server). The router must outlive it. The function holds a
  // RouterHandler, through which the server finds the router and uses Resolve.
  Handler AsHandler() const;

 private:
  struct Route;
  struct Entry;
  enum class Match { None, WrongMethod, Found };

  Router(Router* parent, std::string prefix);
  Match Find(Request& r, const std::vector<std::string_view>& segments, const Route*& found) const;
  void Freeze() const;

  Router* parent_ = nullptr;
  std::string prefix_;  // full prefix, parents' included
  std::vector<Middleware> middleware_;
  std::vector<Entry> entries_;
  Handler not_found_, method_not_allowed_;
  std::optional<WorkerLimit> limit_;
  mutable std::once_flag frozen_;
};

// What AsHandler() wraps.
class RouterHandler {
 public:
  explicit RouterHandler(const Router& router) : router_(&router) {}
  void operator()(ResponseWriter& w, Request& r) const { router_->Serve(w, r); }
  const Router& router() const { return *router_; }

 private:
  const Router* router_;
};

// Go's path.Clean, keeping a trailing slash: "" -> "/", "/a//b/./c/.." -> "/a/b".
std::string CleanPath(std::string_view p);
// Escapes a decoded path for a Location header (segments kept, "?" and the like escaped).
std::string EscapePath(std::string_view p);

}  // namespace web
