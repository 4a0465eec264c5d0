// Tariff offers of the customer's groups, the tariff switch through the core, and the shaping
// data and IP-traffic credentials of the customer's service links.
#include "api/http/tariffs.h"

#include <string>
#include <vector>

#include "api/http/http.h"
#include "api/http/ownership.h"
#include "api/http/request_json.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"
#include "core/core.h"
#include "core/reads.h"
#include "domain/json_list.h"

namespace http {

// GET "/tariffs" and "/switch_tariffs": the offers group by group, the customer's groups first
// and group 0 last; a tariff open to two of them is listed once for each.
void GetTariffs(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto offers = services.db->GetTariffs(GroupIDs(*session));
  w.Header().Set("Content-Type", "application/json");
  WriteJsonValue(w, [&](common::json::Writer& j) {
    domain::WriteJsonList(j, offers ? *offers : std::vector<domain::Tarrif>{});
  });
}

// POST "/tariffs": asks the core to switch the tariff of one of the customer's accounts; the core
// judges the tariffs.
void PostTariffs(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto change = DecodeBody<core::ChangeTariffData>(r.Body(), [](common::json::ObjectReader& j,
                                                                core::ChangeTariffData& d) {
    j.Field("account_id", d.AccountID).Field("next_tariff_id", d.NewTarrifID).Field("tariff_link_id", d.TariffLinkID);
  });
  if (!change) {
    common::log::Info(change.error());
    return;
  }
  change->UserID = session->ID;
  if (!CheckOwnTariffLink(w, *session, change->AccountID, change->TariffLinkID)) return;
  auto res = core::ChangeTariff(*change);
  if (!res.ok) {
    common::SendBadRequest(w, res.message);
    return;
  }
  WriteOK(w);
}

// GET "/servicelinks/slink_shaping?slink_id=": the core's shaping data of one of the customer's
// live links, passed through as it came.
void SlinkShaping(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  if (!r.QueryHas("slink_id")) {
    common::log::Error("Not found slink_id in request");
    common::SendBadRequest(w, "Not found slink_id in request");
    return;
  }
  const std::string slink = r.QueryValue("slink_id");
  if (!CheckOwnSlink(w, *session, slink)) return;
  auto id = common::ParseInt64(slink);
  auto res = core::GetSlinkShaping(id ? *id : 0);
  if (!res.ok) {
    common::SendBadRequest(w, res.message);
    return;
  }
  w.WriteHeader(200);
  w.Write(res.data);
}

// GET "/servicelinks/ip_traffic": login and password of each IP-traffic link of the customer.
void SlinksIPtraffic(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto links = services.db->FindLoginPassIPgroups(session->ID);
  if (!links) {
    common::log::Error(links.error().message);
    common::SendBadRequest(w, "fail to fetch user ip groups");
    return;
  }
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJsonList(j, *links, domain::EmptyList::Array); });
}

}  // namespace http
