// A growable two-region ring of bytes ("bip buffer"): writers reserve and commit
// contiguous room, readers take whole messages contiguously. A manual-reset data
// event is set while the buffer holds data.
#pragma once

#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct KytBipBuffer;

// Capacity is size plus (size modulo the page size). NULL when size is 0 or on failure.
KytBipBuffer* KytBipBuffer_New(size_t size, bool synchronized);
void KytBipBuffer_Free(KytBipBuffer* buffer);
void KytBipBuffer_Clear(KytBipBuffer* buffer); // empties regions and reservations, leaves the event
size_t KytBipBuffer_UsedSize(KytBipBuffer* buffer);
size_t KytBipBuffer_BufferSize(KytBipBuffer* buffer); // the capacity
// Moves the readable data to the start of new storage of size plus (size modulo the
// page size) bytes unless the capacity is already that large; FALSE on failure.
bool KytBipBuffer_Grow(KytBipBuffer* buffer, size_t size);
// Moves the readable data to the start of new, smaller storage of size plus (size modulo the page size) and frees
// the old: true when it shrank; false when it is that small already, the data would not fit, a write is reserved or
// the allocation failed (the buffer then stays as it was). The data event stays.
bool KytBipBuffer_Shrink(KytBipBuffer* buffer, size_t size);

// Largest contiguous writable room of at most size bytes, its length in *reserved; never grows.
uint8_t* KytBipBuffer_WriteTryReserve(KytBipBuffer* buffer, size_t size, size_t* reserved);
// As WriteTryReserve, growing to size first when less room was available.
uint8_t* KytBipBuffer_WriteReserve(KytBipBuffer* buffer, size_t size);
bool KytBipBuffer_WriteCommit(KytBipBuffer* buffer, size_t size); // 0 drops the reservation
// Copies up to size bytes in, under the lock; the bytes written or -1.
int64_t KytBipBuffer_Write(KytBipBuffer* buffer, const uint8_t* data, size_t size);

// Start of region A and its readable length there (at most size, 0 meaning all); NULL when empty.
uint8_t* KytBipBuffer_ReadTryReserve(KytBipBuffer* buffer, size_t size, size_t* reserved);
// Start of size contiguous readable bytes, growing to join wrapped data; NULL when fewer are readable.
uint8_t* KytBipBuffer_ReadReserve(KytBipBuffer* buffer, size_t size);
bool KytBipBuffer_ReadCommit(KytBipBuffer* buffer, size_t size);
// Copies up to size bytes out and consumes them, under the lock; the bytes copied or -1.
int64_t KytBipBuffer_Read(KytBipBuffer* buffer, uint8_t* data, size_t size);

kyt_event KytBipBuffer_Event(KytBipBuffer* buffer); // the data event, owned by the buffer
void KytBipBuffer_Lock(KytBipBuffer* buffer);       // nothing unless synchronized
void KytBipBuffer_Unlock(KytBipBuffer* buffer);
