// merge.h - merging under-filled data pages, and turning an index root back into a data page.
#ifndef VEDIZ32_TABLE_MERGE_H
#define VEDIZ32_TABLE_MERGE_H

#include "base/records.h"

// Merges neighbouring data pages of the lock's table where one holds fewer records than the
// class's merge threshold and both fit one page; collapses the root when fewer than two
// references remain. Reports nothing: a failure stops the merging and leaves the table whole.
void FSMergePages(FSLock* lock);
// Makes the root a data page again when its index page holds at most one reference.
void FSCollapseRoot(FSLock* lock);

#endif  // VEDIZ32_TABLE_MERGE_H
