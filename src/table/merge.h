// merge.h - merging under-filled data pages, and turning an index root back into a data page.
#ifndef VEDIZ32_TABLE_MERGE_H
#define VEDIZ32_TABLE_MERGE_H

#include "base/records.h"

// Merges neighbouring data pages of the lock's table where one holds fewer records than the
// class's merge threshold and both fit one page; collapses the root when fewer than two
// references remain. Only the pages of references first to last of the root and their
// neighbours are looked at (by default all of them): a deletion passes the pages it changed.
// Reports nothing: a failure stops the merging and leaves the table whole.
void FSMergePages(FSLock* lock, uint32_t first = 0, uint32_t last = 0xFFFFFFFFu);
// Makes the root a data page again when its index page holds at most one reference.
void FSCollapseRoot(FSLock* lock);

#endif  // VEDIZ32_TABLE_MERGE_H
