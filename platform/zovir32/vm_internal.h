// vm_internal.h - what the units of ZOVIR32 share among themselves; not for VEDIZ32 or tests.
//
// Groups:
//  - statuses: the errno mapping every unit reports through.
//  - specs: validation of a caller's VMFileSpec.
//  - file operations (vm_files.cpp): the members of the real table that touch files.
//  - other operations (vm_misc.cpp): memory, swaps, texts, resource modules.
//  - streams (vm_streams.cpp): the registry of stream types and the stream objects.
// Everything here has hidden visibility (the library is built with -fvisibility=hidden); only
// what the public headers mark VM_API leaves libzovir32.so.
#ifndef ZOVIR32_VM_INTERNAL_H
#define ZOVIR32_VM_INTERNAL_H

#include <stdint.h>

#include "zovir32.h"
#include "zovir32/vm_table.h"

namespace zv {

// ---- statuses ----
// The ZOVIR32 status for an errno value (ENOSPC/EDQUOT -> VME_DISKFULL, ...). 0 -> VME_FAILED.
[[nodiscard]] uint16_t StatusFromErrno(int err);

// ---- specs ----
// The spec's path when the spec is non-null and its path has a NUL within VM_PATH_BYTES.
[[nodiscard]] const char* ValidPath(const VMFileSpec* spec);

// ---- file operations (vm_files.cpp) ----
void Close(VMFileSpec* spec);
[[nodiscard]] uint16_t CopyFile(const VMFileSpec* from, VMFileSpec* to);
void CloseDelete(VMFileSpec* spec);
[[nodiscard]] uint16_t Flush(VMFileSpec* spec);
[[nodiscard]] uint32_t FileLength(VMFileSpec* spec);
[[nodiscard]] uint16_t Create(VMFileSpec* spec);
[[nodiscard]] uint16_t CreatePrivate(VMFileSpec* spec, const VMFileSpec* like);
[[nodiscard]] uint16_t CreateBeside(VMFileSpec* spec, const VMFileSpec* target);
[[nodiscard]] uint16_t Open(VMFileSpec* spec, uint32_t mode);
[[nodiscard]] uint16_t Read(VMFileSpec* spec, uint32_t offset, uint32_t count, void* dst);
[[nodiscard]] uint16_t ReadScatter(VMFileSpec* spec, uint32_t offset, const VMReadPart* parts,
                                   uint32_t count);
[[nodiscard]] uint16_t ReadAhead(VMFileSpec* spec, uint32_t offset, uint32_t count);
[[nodiscard]] uint16_t ReplaceFile(VMFileSpec* written, const VMFileSpec* target);
[[nodiscard]] uint32_t SameFile(const VMFileSpec* a, const VMFileSpec* b);
[[nodiscard]] uint16_t Write(VMFileSpec* spec, uint32_t offset, uint32_t count, const void* src);
[[nodiscard]] uint16_t WriteGather(VMFileSpec* spec, uint32_t offset, const VMWritePart* parts,
                                   uint32_t count);
[[nodiscard]] uint16_t SetLength(VMFileSpec* spec, uint32_t length);
[[nodiscard]] uint16_t GetFileTime(const VMFileSpec* spec, uint32_t* stamp);
void SetFileTime(const VMFileSpec* spec, uint32_t stamp);
[[nodiscard]] uint16_t LockRange(VMFileSpec* spec, uint32_t range, uint32_t mode);

// ---- other operations (vm_misc.cpp) ----
void* BlockAddress(HGLOBAL h);
[[nodiscard]] uint64_t DiscardRoom();
void* Alloc(uint32_t size);
void Free(void* p);
void MemCopy(void* dst, const void* src, uint32_t n);
[[nodiscard]] uint16_t ReAlloc(HGLOBAL* h, uint32_t size);
void ConvertBegin(const VMFileSpec* spec);
void ConvertEnd();
void Swap16(void* dst, const void* src, uint32_t bytes);
void Swap32(void* dst, const void* src, uint32_t bytes);
void SwapFlags(uint16_t* word);
[[nodiscard]] uint32_t ErrorText(uint16_t status, char* buffer, uint16_t size);
[[nodiscard]] VMModule ResModule(const char* name);

// ---- streams (vm_streams.cpp) ----
// methods is a VMStreamMethods table; it must stay valid while it is registered.
[[nodiscard]] uint16_t InstallStream(const void* methods, uint16_t* id);
void RemoveStream(uint16_t id);
void* StreamData(VMStream* s);

// The path given to the last ConvertBegin on this thread, "" when none is open (for tests and
// the later byte-order work).
const char* ConvertingPath();

}  // namespace zv

#endif  // ZOVIR32_VM_INTERNAL_H
