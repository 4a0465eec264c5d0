/*
 * Routes a request through a table built in registration order, where each entry is either a route
 * or a nested group router. On the first Resolve, Freeze wraps each route's handler in the
 * middleware of its owner and every ancestor, and records the nearest WorkerLimit. Resolve first
 * answers a path that is not clean with a 301 redirect. Otherwise Find walks the entries depth
 * first, and the first route whose path and method both match wins. A path that matched only with
 * the wrong method turns a miss into 405 instead of 404.
 */
#include "web/router.h"

#include <algorithm>
#include <cctype>

namespace web {

struct Router::Route {
  std::string pattern;                    // full path, prefixes included
  std::vector<std::string> segments;      // pattern split at "/"; "{name}" is a variable
  bool prefix = false;                    // matches every path that begins with `pattern`
  std::vector<std::string> methods;       // empty: every method
  Handler handler;
  const Router* owner = nullptr;
  Handler wrapped;                        // handler inside the middleware of its groups
  const WorkerLimit* limit = nullptr;     // of the nearest group that has one
  bool inline_run = false;                // see HandleInline
};

// Handle and Group each fill exactly one of the two pointers, so a group keeps its place among the
// routes in match order.
struct Router::Entry {
  std::unique_ptr<Route> route;
  std::unique_ptr<Router> group;
};

namespace {

// Keeps empty segments, so "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". The views point
// into `path`.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The size test makes "{}" a literal segment.
bool IsVariable(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

using Vars = std::vector<std::pair<std::string_view, std::string_view>>;

// Segment counts must be equal, so a variable never spans a slash and a trailing slash matters:
// "/a/{id}" matches "/a/7" but not "/a/7/" (4 segments against 3), nor "/a/" (its last segment is
// empty).
bool PathMatches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
                 Vars& vars) {
  if (pattern.size() != path.size()) return false;
  vars.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    std::string_view p = pattern[i];
    if (IsVariable(p)) {
      if (path[i].empty()) return false;
      vars.emplace_back(p.substr(1, p.size() - 2), path[i]);
    } else if (p != path[i]) {
      return false;
    }
  }
  return true;
}

void DefaultNotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void DefaultMethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

}  // namespace

// Always rooted, and ".." at the root is dropped. For example, "/a/../../b/" keeps a, pops it,
// ignores the second "..", keeps b, and gives "/b/". An input of only slashes and dots returns "/"
// before the trailing slash is added, so it never becomes "//".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : Split(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out.push_back('/');
  return out;
}

// A byte outside the kept set becomes %XX in upper-case hex. For example, '?' (0x3F) gives '%',
// kHex[3] and kHex[15], which is "%3F".
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router* parent, std::string prefix) : parent_(parent), prefix_(std::move(prefix)) {}

void Router::Use(Middleware mw) { middleware_.push_back(std::move(mw)); }
void Router::NotFound(Handler h) { not_found_ = std::move(h); }
void Router::MethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }

void Router::Handle(std::string_view path, Handler h, std::initializer_list<std::string_view> methods) {
  auto route = std::make_unique<Route>();
  route->pattern = prefix_ + std::string(path);
  for (std::string_view seg : Split(route->pattern)) route->segments.emplace_back(seg);
  route->methods.assign(methods.begin(), methods.end());
  route->handler = std::move(h);
  route->owner = this;
  entries_.push_back(Entry{std::move(route), nullptr});
}

// The match is a plain starts_with on the path, not by segments, so a prefix "/api" also takes
// "/apix".
void Router::HandlePrefix(std::string_view prefix, Handler h,
                          std::initializer_list<std::string_view> methods) {
  Handle(prefix, std::move(h), methods);
  entries_.back().route->prefix = true;
}

void Router::HandleInline(std::string_view path, Handler h, std::initializer_list<std::string_view> methods) {
  Handle(path, std::move(h), methods);
  entries_.back().route->inline_run = true;
}

void Router::LimitWorkers(WorkerLimit limit) { limit_ = limit; }

// Depth first, this router's own limit before its groups'. The pointers point into the routers'
// members and stay valid while the table lives.
std::vector<const WorkerLimit*> Router::Limits() const {
  std::vector<const WorkerLimit*> out;
  if (limit_) out.push_back(&*limit_);
  for (const Entry& e : entries_)
    if (e.group)
      for (const WorkerLimit* l : e.group->Limits()) out.push_back(l);
  return out;
}

// The constructor is private, hence the plain new. The returned reference stays valid as entries_
// grows, because the router sits behind a unique_ptr.
Router& Router::Group(std::string_view prefix) {
  entries_.push_back(Entry{nullptr, std::unique_ptr<Router>(new Router(this, prefix_ + std::string(prefix)))});
  return *entries_.back().group;
}

// Runs once per router through its once_flag, so middleware or limits set after the first Resolve
// are never seen. With root middleware [A, B] and group middleware [C], a handler h becomes
// A(B(C(h))), so A runs first.
void Router::Freeze() const {
  for (const Entry& e : entries_) {
    if (e.group) {
      std::call_once(e.group->frozen_, [&] { e.group->Freeze(); });
      continue;
    }
    Handler h = e.route->handler;
    // Innermost group first, so that the root's middleware ends up outermost.
    for (const Router* n = e.route->owner; n != nullptr; n = n->parent_)
      for (auto mw = n->middleware_.rbegin(); mw != n->middleware_.rend(); ++mw) h = (*mw)(std::move(h));
    e.route->wrapped = std::move(h);
    for (const Router* n = e.route->owner; n != nullptr && !e.route->limit; n = n->parent_)
      if (n->limit_) e.route->limit = &*n->limit_;
  }
}

// A route whose path matched but whose method did not only sets wrong_method, so a later route
// with the same path and that method still wins. Methods are compared exactly as r.Method() gives
// them.
Router::Match Router::Find(Request& r, const std::vector<std::string_view>& segments,
                           const Route*& found) const {
  bool wrong_method = false;
  Vars vars;
  for (const Entry& e : entries_) {
    if (e.group) {
      Match m = e.group->Find(r, segments, found);
      if (m == Match::Found) return m;
      wrong_method |= m == Match::WrongMethod;
      continue;
    }
    const Route& route = *e.route;
    bool path_ok = route.prefix ? r.Path().starts_with(route.pattern)
                                : PathMatches(route.segments, segments, vars);
    if (!path_ok) continue;
    if (!route.methods.empty() &&
        std::find(route.methods.begin(), route.methods.end(), r.Method()) == route.methods.end()) {
      wrong_method = true;
      continue;
    }
    for (const auto& [name, value] : vars) r.SetPathVar(std::string(name), std::string(value));
    found = &route;
    return Match::Found;
  }
  return wrong_method ? Match::WrongMethod : Match::None;
}

// Runs the handler on the calling thread whatever may_block says; a null result means the redirect
// was already written.
void Router::Serve(ResponseWriter& w, Request& r) const {
  bool may_block;
  if (const Handler* h = Resolve(w, r, may_block)) (*h)(w, r);
}

const Handler* Router::Resolve(ResponseWriter& w, Request& r, bool& may_block, const WorkerLimit** limit) const {
  static const Handler kNotFound(DefaultNotFound), kMethodNotAllowed(DefaultMethodNotAllowed);
  std::call_once(frozen_, [this] { Freeze(); });
  may_block = false;
  if (limit) *limit = nullptr;

  // For example, "/a//b" with query "x=1" gets Location "/a/b?x=1", so the routes only ever see
  // clean paths.
  if (std::string clean = CleanPath(r.Path()); clean != r.Path()) {
    std::string location = EscapePath(clean);
    if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return nullptr;
  }

  const Route* route = nullptr;
  switch (Find(r, Split(r.Path()), route)) {
    case Match::Found:
      // Only blocking routes hand out their limit; an inline route runs outside any lane.
      may_block = !route->inline_run;
      if (limit && may_block) *limit = route->limit;
      return &route->wrapped;
    case Match::WrongMethod:
      return method_not_allowed_ ? &method_not_allowed_ : &kMethodNotAllowed;
    case Match::None:
      break;
  }
  return not_found_ ? &not_found_ : &kNotFound;
}

Handler Router::AsHandler() const { return RouterHandler(*this); }

// The key is the path with one trailing slash dropped ("/" stays as it is), and the share is
// empty, so "/p/x/" and "/p/x" count as one key.
std::optional<LaneKey> PartnerProtocol(const Request& r) {
  // The path of a matched route is its pattern with the partner's name in its variable, and every
  // other spelling of a path (doubled slashes, dot segments) was sent to the clean one before it
  // came here: the final slash is the one spelling left, and the table mounts the universal
  // routes with and without it. Dropped, both count as one partner's route.
  std::string_view path = r.Path();
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return LaneKey{std::string(path), {}};
}

}  // namespace web
