#pragma once
// Work that a forked child must do before it goes on: the child's one thread
// is a copy of the thread that forked, per-thread state included.
namespace quillfen::os {

// Runs `fn` in the child of every later fork, on its one thread. Windows has
// no fork: there it does nothing.
void atForkChild(void (*fn)());

}  // namespace quillfen::os
