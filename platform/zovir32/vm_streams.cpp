// vm_streams.cpp - the registry of stream types and the stream objects that callers hold.
//
// NOTES ON THE DESIGN
//
// What it owns: one Streams record behind one mutex: the 32 registry slots, each with the
// method table registered in it and a generation, and every stream record ever made, with the
// numbers of the free ones.
//
// Invariants:
//  1. Stream-type ids are 1..32, the slot index plus one; a removed id may be handed out again.
//     A slot's generation changes at every removal, so a stream made under an earlier
//     registration of the same id never reaches the methods of a later one.
//  2. A stream record is never given back to the heap (records live in a deque, whose elements
//     keep their address as it grows). A handle is not an address: it is the record's number
//     plus one in the low 32 bits and the record's generation in the high 32 bits. Freeing a
//     record zero-fills its room and moves its generation on, so an old handle is refused for
//     as long as the process lives, whatever later stream the record serves.
//  3. A method is called without the mutex held: methods call back into ZOVIR32 (VMStreamData,
//     files, memory). Only the resolution of a handle and the registry are guarded. A stream
//     is used by one thread at a time, so its head is read and written outside the mutex.
//  4. The head's position is VM_STREAM_NOPOS while the stream is not open; open and create set
//     it to 0, a read or write to the end of its last successful piece, a size change to the
//     new size.
//
// Stream record:
//   head   generation (u32), live, open, type id (u16), type generation (u32), method table,
//          position (u32)
//   room   VM_STREAM_ROOM bytes for the type, 16-byte aligned
#include <string.h>

#include <deque>
#include <mutex>
#include <vector>

#include "zovir32/vm_internal.h"

static_assert(sizeof(uintptr_t) >= 8, "stream handles carry a generation beside the number");

namespace zv {
namespace {

constexpr int kTypeSlots = 32;
constexpr uint32_t kPieceMax = 0xFFFF;          // most bytes one read or write method call takes
constexpr uint64_t kLastPosition = 0xFFFFFFFE;  // VM_STREAM_NOPOS is no position

struct StreamRecord {
    uint32_t generation = 1;
    bool live = false;
    bool open = false;
    uint16_t type = 0;
    uint32_t typeGeneration = 0;
    const VMStreamMethods* methods = nullptr;
    uint32_t position = VM_STREAM_NOPOS;
    alignas(16) unsigned char room[VM_STREAM_ROOM] = {};
};

struct Streams {
    std::mutex mu;
    const void* slots[kTypeSlots] = {};
    uint32_t slotGeneration[kTypeSlots] = {};
    std::deque<StreamRecord> records;
    std::vector<uint32_t> freeRecords;
};

Streams& S() {
    static Streams* s = new Streams;
    return *s;
}

VMStream* HandleOf(uint32_t number, uint32_t generation) {
    const uintptr_t h = (static_cast<uintptr_t>(generation) << 32) | (uintptr_t{number} + 1);
    return reinterpret_cast<VMStream*>(h);
}

// The live record a handle names, or null. REQUIRES: the mutex is held.
StreamRecord* Find(Streams& s, VMStream* handle) {
    const auto h = reinterpret_cast<uintptr_t>(handle);
    const auto low = static_cast<uint32_t>(h & 0xFFFFFFFFu);
    const auto generation = static_cast<uint32_t>(h >> 32);
    if (low == 0 || low > s.records.size()) return nullptr;
    StreamRecord* r = &s.records[low - 1];
    return r->live && r->generation == generation ? r : nullptr;
}

// The record and the methods of a stream whose type is still registered as it was when the
// stream was made; null otherwise.
StreamRecord* Resolve(VMStream* handle, const VMStreamMethods** methods) {
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    StreamRecord* r = Find(s, handle);
    if (!r) return nullptr;
    const int slot = r->type - 1;
    if (s.slots[slot] != r->methods || s.slotGeneration[slot] != r->typeGeneration) return nullptr;
    *methods = r->methods;
    return r;
}

// Gives a record back: its room is zero-filled and its generation moves on (never to 0).
void Release(VMStream* handle) {
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    StreamRecord* r = Find(s, handle);
    if (!r) return;
    const uint32_t next = r->generation + 1 == 0 ? 1 : r->generation + 1;
    *r = StreamRecord{};
    r->generation = next;
    // Room for every record was reserved when it was made, so this push does not allocate.
    s.freeRecords.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) - 1);
}

// Marks the stream open at 0 after a successful create or open.
uint16_t Opened(StreamRecord* r, uint16_t st) {
    if (st == VME_OK) {
        r->open = true;
        r->position = 0;
    }
    return st;
}

// Runs a read or write of len bytes at pos as method calls of at most kPieceMax bytes.
template <typename Piece>
uint16_t InPieces(StreamRecord* r, uint32_t pos, uint32_t len, Piece piece) {
    if (uint64_t{pos} + len > kLastPosition) return VME_RANGE;
    if (len == 0) {
        const uint16_t st = piece(pos, 0, 0);
        if (st == VME_OK) r->position = pos;
        return st;
    }
    uint32_t done = 0;
    while (done < len) {
        const uint32_t n = len - done < kPieceMax ? len - done : kPieceMax;
        const uint16_t st = piece(pos + done, static_cast<uint16_t>(n), done);
        if (st != VME_OK) return st;
        done += n;
        r->position = pos + done;
    }
    return VME_OK;
}

}  // namespace

// ---- the registry --------------------------------------------------------------------------

uint16_t InstallStream(const void* methods, uint16_t* id) {
    if (!methods || !id) return VME_BADHANDLE;
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (int i = 0; i < kTypeSlots; ++i) {
        if (!s.slots[i]) {
            s.slots[i] = methods;
            *id = static_cast<uint16_t>(i + 1);
            return VME_OK;
        }
    }
    return VME_NOROOM;
}

void RemoveStream(uint16_t id) {
    if (id < 1 || id > kTypeSlots) return;
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.slots[id - 1]) return;
    s.slots[id - 1] = nullptr;
    ++s.slotGeneration[id - 1];
}

void* StreamData(VMStream* handle) {
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    StreamRecord* r = Find(s, handle);
    return r ? r->room : nullptr;
}

}  // namespace zv

// ---- the calls for callers -----------------------------------------------------------------

using zv::Resolve;
using zv::StreamRecord;

extern "C" {

VM_API uint16_t VMStreamNew(uint16_t type, const uintptr_t args[3], VMStream** out) {
    if (!out) return VME_BADHANDLE;
    *out = nullptr;
    zv::Streams& s = zv::S();
    VMStream* handle = nullptr;
    const VMStreamMethods* m = nullptr;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (type < 1 || type > zv::kTypeSlots || !s.slots[type - 1]) return VME_BADHANDLE;
        m = static_cast<const VMStreamMethods*>(s.slots[type - 1]);
        if (!m->init) return VME_BADHANDLE;
        uint32_t number = 0;
        if (!s.freeRecords.empty()) {
            number = s.freeRecords.back();
            s.freeRecords.pop_back();
        } else {
            if (s.records.size() >= 0xFFFFFFFEu) return VME_NOMEM;
            try {
                // Reserve the free list's room first, so that a later release never allocates.
                if (s.freeRecords.capacity() < s.records.size() + 1)
                    s.freeRecords.reserve(2 * s.records.size() + 16);
                s.records.emplace_back();
            } catch (...) {
                return VME_NOMEM;
            }
            number = static_cast<uint32_t>(s.records.size() - 1);
        }
        StreamRecord& r = s.records[number];
        r.live = true;
        r.open = false;
        r.type = type;
        r.typeGeneration = s.slotGeneration[type - 1];
        r.methods = m;
        r.position = VM_STREAM_NOPOS;
        memset(r.room, 0, sizeof r.room);
        handle = zv::HandleOf(number, r.generation);
    }
    const uint16_t st = m->init(handle, args);
    if (st != VME_OK) {
        zv::Release(handle);
        return st;
    }
    *out = handle;
    return VME_OK;
}

VM_API uint16_t VMStreamCreate(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->create) return VME_BADHANDLE;
    return zv::Opened(r, m->create(s));
}

VM_API uint16_t VMStreamOpen(VMStream* s, uint32_t mode) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->open) return VME_BADHANDLE;
    return zv::Opened(r, m->open(s, mode));
}

VM_API uint16_t VMStreamRead(VMStream* s, uint32_t pos, uint32_t len, void* dst) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->read) return VME_BADHANDLE;
    auto* to = static_cast<unsigned char*>(dst);
    return zv::InPieces(r, pos, len, [&](uint32_t at, uint16_t n, uint32_t done) {
        return m->read(s, at, n, to ? to + done : nullptr);
    });
}

VM_API uint16_t VMStreamWrite(VMStream* s, uint32_t pos, uint32_t len, const void* src) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->write) return VME_BADHANDLE;
    const auto* from = static_cast<const unsigned char*>(src);
    return zv::InPieces(r, pos, len, [&](uint32_t at, uint16_t n, uint32_t done) {
        return m->write(s, at, n, from ? from + done : nullptr);
    });
}

VM_API uint16_t VMStreamSetSize(VMStream* s, uint32_t size) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->setSize) return VME_BADHANDLE;
    const uint16_t st = m->setSize(s, size);
    if (st == VME_OK) r->position = size;
    return st;
}

VM_API uint32_t VMStreamSize(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->size) return 0xFFFFFFFFu;
    return m->size(s);
}

VM_API uint32_t VMStreamPosition(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    return r && r->open ? r->position : VM_STREAM_NOPOS;
}

VM_API uint16_t VMStreamReopen(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->reopen) return VME_BADHANDLE;
    const uint16_t st = m->reopen(s);
    if (st != VME_OK) {
        r->open = false;
        r->position = VM_STREAM_NOPOS;
    }
    return st;
}

VM_API void VMStreamClose(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !r->open) return;
    if (m->close) m->close(s);
    r->open = false;
    r->position = VM_STREAM_NOPOS;
}

VM_API uint16_t VMStreamDelete(VMStream* s) {
    const VMStreamMethods* m = nullptr;
    StreamRecord* r = Resolve(s, &m);
    if (!r || !m->destroy) return VME_BADHANDLE;
    return m->destroy(s);
}

VM_API uint32_t VMStreamSame(VMStream* a, VMStream* b) {
    const VMStreamMethods* ma = nullptr;
    const VMStreamMethods* mb = nullptr;
    StreamRecord* ra = Resolve(a, &ma);
    StreamRecord* rb = Resolve(b, &mb);
    if (!ra || !rb || ra->type != rb->type || ma != mb || !ma->same) return 0;
    return ma->same(a, b) ? 1 : 0;
}

VM_API void VMStreamFree(VMStream* s) {
    VMStreamClose(s);  // does nothing for a bad handle, a closed stream or a removed type
    zv::Release(s);
}

VM_API void* VMStreamData(VMStream* s) {
    return zv::StreamData(s);
}

}  // extern "C"
