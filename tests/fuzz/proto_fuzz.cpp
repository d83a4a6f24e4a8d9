// Runs the session header reader and every primitive reader of the wire
// protocol over untrusted bytes: once each from the first byte, then, when the
// input holds a framed message, over its body as a sequence of fields chosen by
// the body's own bytes. What was read is copied, written back and freed, so the
// sanitizers see every allocation the readers make.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/proto.h"
#include "utils/stream.h"

namespace {

constexpr int READER_COUNT = 18;

// Reads one field of the given kind at the position; false when the reader fails.
bool ReadOne(KytStream* s, int kind)
{
    KytStream out{};
    KytStream_Init(&out, nullptr, 64, true);
    bool ok = false;
    switch (kind) {
    case 0: {
        KytProtoBuffer b{}, copy{};
        ok = KytProto_ReadBuffer(s, &b) == 1;
        if (ok && KytProto_CopyBuffer(&copy, &b) == 1)
            KytProto_WriteBuffer(&out, &copy);
        KytProto_FreeBuffer(&copy);
        KytProto_FreeBuffer(&b);
        break;
    }
    case 1: {
        KytProtoString t{}, copy{};
        ok = KytProto_ReadString(s, &t) == 1;
        if (ok && KytProto_CopyString(&copy, &t) == 1)
            KytProto_WriteString(&out, &copy);
        KytProto_FreeString(&copy);
        KytProto_FreeString(&t);
        break;
    }
    case 2: {
        KytProtoString16 t{};
        ok = KytProto_ReadString16(s, &t) == 1;
        if (ok)
            KytProto_WriteString16(&out, &t);
        break;
    }
    case 3: {
        KytProtoString32 t{};
        ok = KytProto_ReadString32(s, &t) == 1;
        if (ok)
            KytProto_WriteString32(&out, &t);
        break;
    }
    case 4: {
        KytProtoString64 t{};
        ok = KytProto_ReadString64(s, &t) == 1;
        if (ok)
            KytProto_WriteString64(&out, &t);
        break;
    }
    case 5: {
        KytProtoString128 t{};
        ok = KytProto_ReadString128(s, &t) == 1;
        if (ok)
            KytProto_WriteString128(&out, &t);
        break;
    }
    case 6: {
        KytProtoString256 t{};
        ok = KytProto_ReadString256(s, &t) == 1;
        if (ok)
            KytProto_WriteString256(&out, &t);
        break;
    }
    case 7: {
        KytProtoLrgBuf b{}, copy{};
        ok = KytProto_ReadLrgBuf(s, &b);
        if (ok && KytProto_CopyLrgBuf(&copy, &b))
            KytProto_WriteLrgBuf(&out, &copy);
        KytProto_FreeLrgBuf(&copy);
        KytProto_FreeLrgBuf(&b);
        break;
    }
    case 8: {
        KytProtoLrgStr t{}, copy{};
        ok = KytProto_ReadLrgStr(s, &t);
        if (ok && KytProto_CopyLrgStr(&copy, &t))
            KytProto_WriteLrgStr(&out, &copy);
        KytProto_FreeLrgStr(&copy);
        KytProto_FreeLrgStr(&t);
        break;
    }
    case 9: {
        KytProtoVarBuf b{}, copy{};
        ok = KytProto_ReadVarBuf(s, &b);
        if (ok && KytProto_CopyVarBuf(&copy, &b))
            KytProto_WriteVarBuf(&out, &copy);
        KytProto_FreeVarBuf(&copy);
        KytProto_FreeVarBuf(&b);
        break;
    }
    case 10: {
        KytProtoVarStr t{}, copy{};
        ok = KytProto_ReadVarStr(s, &t);
        if (ok && KytProto_CopyVarStr(&copy, &t))
            KytProto_WriteVarStr(&out, &copy);
        KytProto_FreeVarStr(&copy);
        KytProto_FreeVarStr(&t);
        break;
    }
    case 11: {
        uint16_t v = 0;
        ok = KytProto_ReadVarU16(s, &v);
        if (ok)
            KytProto_WriteVarU16(&out, v);
        break;
    }
    case 12: {
        int16_t v = 0;
        ok = KytProto_ReadVarI16(s, &v);
        if (ok)
            KytProto_WriteVarI16(&out, v);
        break;
    }
    case 13: {
        uint32_t v = 0;
        ok = KytProto_ReadVarU32(s, &v);
        if (ok)
            KytProto_WriteVarU32(&out, v);
        break;
    }
    case 14: {
        int32_t v = 0;
        ok = KytProto_ReadVarI32(s, &v);
        if (ok)
            KytProto_WriteVarI32(&out, v);
        break;
    }
    case 15: {
        uint64_t v = 0;
        ok = KytProto_ReadVarU64(s, &v);
        if (ok)
            KytProto_WriteVarU64(&out, v);
        break;
    }
    case 16: {
        int64_t v = 0;
        ok = KytProto_ReadVarI64(s, &v);
        if (ok)
            KytProto_WriteVarI64(&out, v);
        break;
    }
    default: {
        KytEdgeRect edge{};
        KytSizeRect size{};
        ok = KytProto_ReadEdgeRect(s, &edge) == 1 && KytProto_ReadSizeRect(s, &size) == 1;
        if (ok) {
            KytSizeRectFromEdgeRect(&size, &edge);
            KytEdgeRectFromSizeRect(&edge, &size);
            KytProto_WriteEdgeRect(&out, &edge);
            KytProto_WriteSizeRect(&out, &size);
        }
        break;
    }
    }
    KytStream_Uninit(&out);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact heap copy: the readers take a writable stream, and a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    uint8_t* start = bytes.empty() ? nullptr : bytes.data();

    // Every reader once from the first byte.
    for (int kind = 0; kind < READER_COUNT; ++kind) {
        KytStream s{};
        s.buffer = s.pointer = start;
        s.length = s.capacity = size;
        ReadOne(&s, kind);
    }

    // The header, then the body as a sequence of fields: each field's kind is taken from the byte before it.
    KytStream s{};
    s.buffer = s.pointer = start;
    s.length = s.capacity = size;
    KytProtoHeader header{};
    if (KytProto_ReadHeader(&s, &header) != 1 || !KytStream_CheckSafeRead(&s, header.bodySize))
        return 0;
    KytProto_GetMsgName(header.type);
    KytStream body{};
    body.buffer = body.pointer = header.body;
    body.length = body.capacity = header.bodySize;
    while (KytStream_CheckSafeRead(&body, 1)) {
        const int kind = KytStream_Read_UINT8(&body) % READER_COUNT;
        if (!ReadOne(&body, kind))
            break;
    }
    return 0;
}
