#include "platform/ui/comctl_internal.h"

namespace kyt::win::detail {

void RegisterListViewClass()
{
}

} // namespace kyt::win::detail
