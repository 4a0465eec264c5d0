#pragma once
// Routing table: exact paths with {name} variables, exact methods, groups by prefix with their
// own middleware. The table is built once before serving and only read afterwards.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace web {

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
  // A group whose routes sit under this router's prefix followed by `prefix`; it takes its
  // place in the table at the point of this call.
  Router& Group(std::string_view prefix);

  // Answers one request: clean-path redirect, routing, middleware, handler.
  void Serve(ResponseWriter& w, Request& r) const;
  // As a plain handler (for the server). The router must outlive it.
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
  mutable std::once_flag frozen_;
};

// Go's path.Clean, keeping a trailing slash: "" -> "/", "/a//b/./c/.." -> "/a/b".
std::string CleanPath(std::string_view p);
// Escapes a decoded path for a Location header (segments kept, "?" and the like escaped).
std::string EscapePath(std::string_view p);

}  // namespace web
