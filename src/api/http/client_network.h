#pragma once
// The source levels of a client, as the customer API's bounds key them (see common/client_network.h).
#include "common/client_network.h"

namespace http {

using common::kMaxAddressLength;
using common::kSourceLevels;
using common::SiteNetwork;
using common::Source;
using common::SourceLevel;
using common::SourceLevels;
using common::SubscriberNetwork;

}  // namespace http
