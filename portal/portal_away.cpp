#include "portal/portal_away.h"

bool portal_away(std::int32_t status_code, rg_transfer_failure failure)
{
    if (status_code != 0)
        return false;
    switch (failure) {
    case rg_transfer_failure::host_not_found:
    case rg_transfer_failure::connection_refused:
    case rg_transfer_failure::timed_out:
    case rg_transfer_failure::other:
        return true;
    case rg_transfer_failure::none:
    case rg_transfer_failure::certificate_not_trusted:
    case rg_transfer_failure::over_size:
        break;
    }
    return false;
}
