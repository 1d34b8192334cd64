#pragma once

#include "platform/http_client.h"

#include <cstdint>

// Whether a request, a query or the session check, failed without any status
// from the portal in a way that may mean the portal is away: refused, no such host, no answer
// within the limit, or the connection dropped before the status line. A certificate that does not
// verify is no outage: asking again would fail the same way. (The client names no other TLS
// failure; one reads as a dropped connection.)
bool portal_away(std::int32_t status_code, rg_transfer_failure failure);
