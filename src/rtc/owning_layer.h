// Internal to the communication layer: the one way the acceptor and the connector put a layer over its object.
#pragma once

#include "rtc/bio.h"

namespace kyt_rtc_detail {

// A new layer of the definition over the context, owning it; NULL (and the context left to the caller) on failure.
inline KytBio* NewOwningLayer(const KytBioDef* def, void* context)
{
    KytBio* layer = KytBio_New(def);
    if (!layer)
        return nullptr;
    KytBio_SetContext(layer, context);
    if (KytBio_Init(layer, KYT_BIO_FLAG_OWNER) < 0) {
        KytBio_SetContext(layer, nullptr);
        KytBio_Free(layer);
        return nullptr;
    }
    return layer;
}

// A new object made by create and a layer of the definition owning it; on failure nothing is left behind.
template <typename Object>
KytBio* NewLayerWithObject(const KytBioDef* def, Object* (*create)(), void (*destroy)(Object*), Object** object)
{
    Object* made = create();
    if (!made)
        return nullptr;
    KytBio* layer = NewOwningLayer(def, made);
    if (!layer) {
        destroy(made);
        return nullptr;
    }
    *object = made;
    return layer;
}

} // namespace kyt_rtc_detail
