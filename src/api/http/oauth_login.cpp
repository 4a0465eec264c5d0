#include "api/http/oauth_login.h"

#include <memory>

#include "api/http/http.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/log.h"

namespace http {

namespace {

// Where a redirect to `target` leads: a relative target that does not begin with "/" is taken
// from the directory of the request's path, as browsers resolve it.
std::string Location(const web::Request& r, const std::string& target) {
  if (!target.empty() && (target.front() == '/' || target.find("://") != std::string::npos)) return target;
  const std::string& path = r.Path();
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + target;
}

void SeeOther(web::ResponseWriter& w, const web::Request& r, const std::string& target) {
  w.Header().Set("Location", Location(r, target));
  w.WriteHeader(303);
}

}  // namespace

void RedirectToPortal(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  SeeOther(w, r, common::GetWebCustomerPortalURL());
}

void LoginEmailNoPassForOAUTH(const std::string& email, web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  const std::string portal = common::GetWebCustomerPortalURL();
  const std::string ip = common::GetIPAdress(r);
  // An empty address would match every customer without one.
  auto user = email.empty() ? db::Result<domain::User>(std::unexpected(db::NoRows()))
                            : services.db->FindUserViaEmail(email);
  if (!user) {
    common::log::Debug("Login failure, user with email not found: ", common::log::Quoted(email),
                       ", ip: ", common::log::Quoted(ip));
    SeeOther(w, r, portal);
    return;
  }
  const std::string login = user->Login;
  const std::string sid = createSession(w, std::make_shared<const domain::User>(std::move(*user)));
  common::log::Debug("User logged: ", common::log::Quoted(login), ", ip: ", common::log::Quoted(ip));
  SeeOther(w, r, portal + "/#/login?sid_customer=" + sid);
}

}  // namespace http
