// The support chat's table, shared with the staff side of the billing system.
#include <algorithm>
#include <ctime>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {

bool MySqlDB::SetNewMsg(const std::string& message, int64_t client_id) {
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return false;
  }
  try {
    long long now = static_cast<long long>(std::time(nullptr)), client = client_id;
    // Addressee and origin are written here, not left to the column defaults: a customer's
    // message must never read as an announcement or as a staff reply.
    sql::ExecWrite(*lease, [&](soci::session& s) {
      s << "INSERT INTO tech_support_chat (message, last_update, client_id, group_id, is_admin_origin) "
           "VALUES (:message, :now, :client, -1, 0)",
          soci::use(message), soci::use(now), soci::use(client);
    });
    return true;
  } catch (...) {
    common::log::Error(sql::CurrentFailure(*lease).message);
    return false;
  }
}

db::Result<db::NewMsg> MySqlDB::GetNewMsgBySid(int64_t msgID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  long long id = msgID;
  db::NewMsg msg;
  // Staff announcements may leave client_id NULL: they concern no one customer (0).
  common::Nullable<int64_t> client;
  auto read = sql::FirstRow(
      *lease, "SELECT message, group_id, client_id FROM tech_support_chat WHERE id = :id",
      {"message", "group_id", "client_id"},
      [&](soci::statement& st) { st.exchange(soci::use(id)); },
      [&](sql::TextRow& r) { return r.Get(0, msg.Message) && r.Get(1, msg.GroupID) && r.Get(2, client); });
  if (!read) {
    if (!read.error().IsNoRows()) common::log::Info(read.error().message);
    return std::unexpected(read.error());
  }
  msg.ClientID = client.valid ? client.value : 0;
  return msg;
}

// Each query reads at most `limit` rows, newest first, so that a long history costs no more than
// its latest part; the two are then merged oldest first and cut to `limit`.
db::Result<std::vector<domain::ChatMessage>> MySqlDB::GetMsgsByUID(int64_t UID, const std::vector<int64_t>& gids,
                                                                   size_t limit) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  std::vector<domain::ChatMessage> out;
  auto collect = [&](bool system) {
    return [&out, system](sql::TextRow& r) {
      domain::ChatMessage m;
      if (!(r.Get(0, m.ID) && r.Get(1, m.Message) && r.Get(2, m.LastUpdate) && r.Get(3, m.IsAdminOrigin)))
        return false;
      m.IsSystem = system;
      out.push_back(std::move(m));
      return true;
    };
  };
  const std::vector<std::string_view> columns = {"id", "message", "last_update", "is_admin_origin"};
  long long uid = UID, most = static_cast<long long>(limit);
  auto own = sql::EachRow(*lease,
                          "SELECT id, message, last_update, is_admin_origin FROM tech_support_chat "
                          "WHERE client_id = :uid ORDER BY last_update DESC, id DESC LIMIT :most",
                          columns,
                          [&](soci::statement& st) {
                            st.exchange(soci::use(uid));
                            st.exchange(soci::use(most));
                          },
                          collect(false));
  if (!own) {
    common::log::Info(own.error().error.message);
    return std::unexpected(own.error().error);
  }
  std::reverse(out.begin(), out.end());
  if (!gids.empty()) {
    const size_t owned = out.size();
    std::vector<long long> groups(gids.begin(), gids.end());
    auto announced = sql::EachRow(
        *lease,
        "SELECT id, message, last_update, is_admin_origin FROM tech_support_chat WHERE group_id IN (" +
            sql::Placeholders(groups.size()) + ") ORDER BY last_update DESC, id DESC LIMIT :most",
        columns,
        [&](soci::statement& st) {
          for (auto& g : groups) st.exchange(soci::use(g));
          st.exchange(soci::use(most));
        },
        collect(true));
    if (!announced) {
      common::log::Info(announced.error().error.message);
      return std::unexpected(announced.error().error);
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(owned), out.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.LastUpdate < b.LastUpdate; });
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace mysqldb
