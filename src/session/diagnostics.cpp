// diagnostics.cpp - the diagnostic entry points and the library exit procedure.
//
// They are part of the exported interface so that callers built against it link and run, but
// this library keeps no traces, counters or checksums: each one accepts its arguments and
// returns at once, reading and changing nothing.
#include "vediz32.h"

extern "C" {

void FSWalkTables(uintptr_t, uint32_t) {}
void FSDumpTable(uintptr_t, uint32_t) {}
void FSDumpSession(uintptr_t) {}
void FSDumpThix(uintptr_t, uint32_t) {}
void FSTableData(uintptr_t, uint32_t, uint32_t) {}
void FSPrintCallCounts(uint32_t, uint32_t) {}
void FSInitCallCounts(void) {}
void FSEnableCheckSum(void) {}
void FSDisableCheckSum(void) {}
void FSPrintRequests(uintptr_t) {}
void FSStartRIXTrace(uintptr_t, uint32_t, uint32_t, uint32_t) {}
void FSStopRIXTrace(void) {}
void FSStartTIDTrace(uintptr_t, uint32_t, uint32_t) {}
void FSStopTIDTrace(void) {}
void FSPubCheck(uintptr_t, uint32_t, uint32_t) {}
void WEP(uint32_t) {}

}  // extern "C"
