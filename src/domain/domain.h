#pragma once
// Every shared record of the data-access interface.
#include "domain/account.h"
#include "domain/chat.h"
#include "domain/json_list.h"
#include "domain/notification.h"
#include "domain/payments.h"
#include "domain/settings.h"
#include "domain/statistics.h"
#include "domain/subscription.h"
#include "domain/tariff.h"
#include "domain/user.h"
