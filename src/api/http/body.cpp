/*
 * Chooses where a request's JSON text comes from: one form value, or the body.
 */
#include "api/http/body.h"

namespace http {

std::string JsonText(const web::Request& r) {
  // Only an exact header match reads the form value; any other header reads the body.
  return r.Header().Get("Content-Type") == kFormWithCharset ? r.FormValue("body") : r.Body();
}

}  // namespace http
