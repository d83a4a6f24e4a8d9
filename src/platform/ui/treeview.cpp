#include "platform/ui/comctl_internal.h"

namespace kyt::win::detail {

void RegisterTreeViewClass()
{
}

} // namespace kyt::win::detail
