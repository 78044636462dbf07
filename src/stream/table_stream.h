// table_stream.h - a table of one-byte records as a byte stream of the platform layer.
//
// FSInstallSFM and FSUninstallSFM are declared in vediz32.h. A caller makes table streams with
// the stream calls of zovir32.h (VMStreamNew with the installed type id, and the args session,
// TID, class); those calls reach the methods below. This header is for the tests.
//
// Groups:
//   the stream's fields   FSStream, FSStreamFields
//   the method set        FSStreamMethodSet
//   limits                FSStreamLimit
#ifndef VEDIZ32_STREAM_TABLE_STREAM_H
#define VEDIZ32_STREAM_TABLE_STREAM_H

#include <cstdint>

#include "base/records.h"

// FSStream (vediz32.h) is the type-owned part of a table stream, in the room the platform layer
// gives each stream behind its own head; callers read it through VMStreamData. The session and
// the lock are kept as handles, as a caller holds them, so that a stream whose session was
// closed meets a refused handle, never a reused record.
static_assert(sizeof(FSStream) <= VM_STREAM_ROOM, "the fields fit the stream's room");

// The fields of a stream, or null for a bad handle.
FSStream* FSStreamFields(VMStream* s);

// The 11 methods, in slot order, as FSInstallSFM registers them.
const VMStreamMethods* FSStreamMethodSet();

// The most bytes a stream over a table of the lock's class can hold: as many data pages as
// the index root can refer to, each full. REQUIRES: lock is a live lock record.
uint32_t FSStreamLimit(const FSLock* lock);

#endif  // VEDIZ32_STREAM_TABLE_STREAM_H
