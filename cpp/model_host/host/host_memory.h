#pragma once
// Heap settings for the model host program, which runs as a process of its
// own.  Never applied in a process that only imports the module.

namespace orvane::model_host {

// Keeps freed blocks of every size in the heap and never gives heap memory
// back, so that a large block asked for again and again (a chunk's frames;
// a decoder output that a LiteRT without tensor views copies out per call)
// is reused instead of being mapped, faulted in, zeroed and unmapped each
// time.  The heap then stays at the program's peak use, which is bounded by
// its fixed chunk sizes.
void keep_heap_for_reuse();

}  // namespace orvane::model_host
