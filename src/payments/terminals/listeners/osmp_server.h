#pragma once
// The terminal gateway's extra listeners, fed with every newly loaded payment-system list: one
// listener per port that terminal payment systems ask for ("Port", "OSMPFLAG" "1"), carrying
// those systems' entry handlers.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/list_queue.h"
#include "core/payment_system.h"

namespace osmp_server {

// Starts the task that takes one payment-system list at a time for the life of the process and
// returns the queue it takes them from (unbuffered: a hand-over completes when it is taken).
std::shared_ptr<core::ListQueue> Init();
// Lets the task apply lists: called once every holder the mounted handlers use is set, so no
// listener serves a request before that. Lists sent earlier wait until then.
void Ready();

// One extra listener as configured.
struct serverSetting {
  std::string Port;
  std::string CertificateFilePath;
  std::string CertificatePrivKeyFilePath;
  bool CheckClientCertificate = false;
  bool UseRSAPrivateKeyFile = false;
  std::string PrivateKeyPassphrase;
  std::vector<core::PaymentSystem> PaymentSystems;
};

// Whether a payment system asks for a listener of its own.
bool checkPS(const core::PaymentSystem& ps);
// The selected systems grouped by port, in the order their ports first appear; fails when one
// port is given different certificate settings.
std::expected<std::vector<serverSetting>, std::string> prepareServerSettings(
    const std::vector<core::PaymentSystem>& systems);
// Equal settings: same ports with the same certificate settings and the same systems in order.
bool compareSettings(const std::vector<serverSetting>& a, const std::vector<serverSetting>& b);

// Applies one list as the reload task does: selects, groups, and restarts the listeners when
// the result differs from what runs. Only one thread may apply lists.
void setNewOSMPSettings(const std::vector<core::PaymentSystem>& list);

// At the process's stop: every extra listener stops accepting and closes its connections that
// have no running request, as the customer API does; no listener opens afterwards. A running
// request keeps its connection until it has answered (see Finish).
void Close();
// After Close: waits until the running requests of every extra listener have answered or `until`
// passes, then closes what is left (each request cut so is named by a line).
void Finish(std::chrono::steady_clock::time_point until);

// How long a stop lets running requests finish before their connections are closed.
inline constexpr std::chrono::seconds kStopBound{20};
namespace internal {
// Tests shorten the stop bound.
void SetStopBound(std::chrono::milliseconds bound);
}  // namespace internal

}  // namespace osmp_server
