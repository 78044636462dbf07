// session.h - creating, opening and closing document files.
//
// The exported FSCreate, FSFileOpen and FSFileClose are declared in vediz32.h.
#ifndef VEDIZ32_SESSION_SESSION_H
#define VEDIZ32_SESSION_SESSION_H

#include "base/records.h"

// Builds the working file named by the params' workSpec (a folder and a name prefix) with its
// header and class directory, and its session, without the master table. The file is a new
// document (mode 0666 less the umask); with like it is a working file made from the file like
// names: private, and without any permission bit that file lacks.
[[nodiscard]] FSStatus FSCreateSession(const FSFileParams* params, FSSession** out,
                                       const VMFileSpec* like = nullptr);
// Everything of an open up to its header write: probe, working copy, class directory, free map,
// the chosen state made the working state.
[[nodiscard]] FSStatus FSOpenSession(const VMFileSpec* spec, uint32_t mode, uint32_t useCopy,
                                     const FSFileParams* params, FSSession** out);
// Reads the stored free map into memory; a map that cannot be read or does not fit the file is
// left empty (its free space is forgotten, nothing in use is lost).
void FSLoadFreeMap(FSSession* s);
// Checks in every lock still checked out on any table of the session, and ends any lock of
// the session that no table's chain leads to.
void FSCheckInAll(FSSession* s);
// Closes the file as keep says (1: keep the states; else revert to the last save) and frees
// the session's memory; with release also the class directory and the record itself.
void FSCloseSession(FSSession* s, uint16_t keep, bool release);
// What FSCreate does: a new working file with an empty master table, and its session record;
// like as for FSCreateSession.
[[nodiscard]] FSStatus FSCreateDocument(const FSFileParams* params, FSSession** out,
                                        const VMFileSpec* like = nullptr);
// Replaces *s by a new session made through the caller's converter from a file of an older
// application version. A converter that closes either session fails the open with
// FSE_BADSESSION; *s is then null when the old session is gone.
[[nodiscard]] FSStatus FSOpenConverted(FSSession** s, const FSFileParams* params);

#endif  // VEDIZ32_SESSION_SESSION_H
