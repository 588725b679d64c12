// The one lock of the library. Hosts open and close instances on several
// threads at once; what those calls share across the process (the transform
// table cache and its holder count) is built, counted and released under this
// lock. Frames never take it.
#ifndef QAR_API_PROCESS_LOCK_H
#define QAR_API_PROCESS_LOCK_H

void LockProcessTables();
void UnlockProcessTables();

#endif
