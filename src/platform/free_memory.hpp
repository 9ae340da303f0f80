#pragma once
// Handing memory the process no longer uses back to the system. The allocator keeps
// freed memory for later by itself; after a burst of large requests that can be
// gigabytes nobody uses again.

namespace tessary::platform {

// Gives the freed parts of the heap back to the system. Takes as long as a walk over
// the allocator's free lists: call it after large releases, not after every one.
void return_free_memory();

}  // namespace tessary::platform
