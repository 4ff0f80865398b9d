#pragma once
// Limits of the running process.

namespace quillfen {

// Lets the process keep as many descriptors open as its hard limit allows.
// Every delivery in flight holds a connection to the local server, and the
// usual soft limit (1024) would make the 1025th fail with "too many open
// files". Where the system has no such limit, or refuses, nothing changes.
void raiseOpenFileLimit();

// Hands the memory the allocator holds free back to the system: after a
// burst of deliveries the heap keeps the room their blocks had (glibc's
// malloc_trim). Does nothing where the allocator gives memory back itself.
void releaseFreeMemory();

}  // namespace quillfen
