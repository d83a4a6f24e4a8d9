#include "core/vaz/vyn/vyn_connector.h"

pki::Result<void, RequestError> VynConnection_Open(VynConnection&, uint32_t, kyt_event)
{
    return pki::Err{RequestError{RequestErrorKind::NotImplemented, 0}};
}
