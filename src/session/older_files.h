// older_files.h - files of format major version 0, rebuilt at open into the current layout.
//
// Operations:
//   FSUpgradeHeader     what open does with a file whose format version is not this library's
//   FSOlderAppVersion   the application version a major-0 header was written by
#ifndef VEDIZ32_SESSION_OLDER_FILES_H
#define VEDIZ32_SESSION_OLDER_FILES_H

#include <cstdint>

#include "base/records.h"

// Called by open for a file of this byte order whose version is not FS_FORMAT_VERSION, open in
// *w. A file of format major 1 or 2 needs nothing and keeps its header. A file of major 0 is
// rebuilt into a new temporary working file made from params->workSpec: its header goes into
// s (working and saved state, closed mark, no free map), the old file is closed (deleted when
// it is a working copy) and *w names the new file, open and held for writing. Tables whose
// blocks do not match their class come back empty and leave FSE_TABLESLOST in s->status.
// FSE_NEWER for a layout variant other than 3 and 5; FSE_NOTDOC for a value of the old file
// that does not fit what it indexes (more than 32 classes, a class, directory index, block or
// count beyond its table or the file, a page larger than the largest page); FSE_NOMEM; the
// platform's status of a read, write, flush or create. On failure the new file is deleted and
// the old one stays open in *w.
[[nodiscard]] FSStatus FSUpgradeHeader(FSSession* s, VMFileSpec* w, const FSFileParams* params);

// The application version that wrote the major-0 header at old (at least its first 16 bytes):
// 0x0200 for layout variant 3, 0x0300 or 0x0301 for variant 5. A variant this library does not
// know counts as the newest, 0x0301, so that it is never taken for an older application's file.
uint16_t FSOlderAppVersion(const uint8_t* old);

#endif  // VEDIZ32_SESSION_OLDER_FILES_H
