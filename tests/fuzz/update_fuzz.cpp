// The products page comes from the network and the package tool's status text from another program: any bytes may
// reach the version pattern and the status reader.
#include "update/install.h"
#include "update/version.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    kyt_update::version::Version v;
    if (!kyt_update::version::ParseRemoteVersion(text, &v))
        (void)v.Text();
    std::string installed;
    kyt_update::install::ParseStatusText(text, &installed);
    return 0;
}
