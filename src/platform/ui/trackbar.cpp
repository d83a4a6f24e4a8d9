#include "platform/ui/comctl_internal.h"

namespace kyt::win::detail {

void RegisterTrackbarClass()
{
}

} // namespace kyt::win::detail
