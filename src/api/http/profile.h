#pragma once
// The customer's profile, service links, contracts and documents, the amount an account must
// pay, the extra services a customer connects alone, and the 24TV subscriptions (group "/auth").
#include <string>

#include "web/http.h"

namespace http {

void GetProfile(web::ResponseWriter& w, web::Request& r);
void PutProfile(web::ResponseWriter& w, web::Request& r);
void GetServices(web::ResponseWriter& w, web::Request& r);
void GetContracts(web::ResponseWriter& w, web::Request& r);
void GetRequiredPayment(web::ResponseWriter& w, web::Request& r);
void PostSIRConnectService(web::ResponseWriter& w, web::Request& r);
void GetSIRConnectService(web::ResponseWriter& w, web::Request& r);
void PostIndependentConnectServices(web::ResponseWriter& w, web::Request& r);
void DeleteIndependentConnectServices(web::ResponseWriter& w, web::Request& r);
void DownloadDoc(web::ResponseWriter& w, web::Request& r);
void DownloadContract(web::ResponseWriter& w, web::Request& r);
void Get24TVSubscriptions(web::ResponseWriter& w, web::Request& r);

// The 24TV partner API's base address: tv24_api_url, read at each call, without a trailing "/".
std::string TV24ApiURL();

}  // namespace http
