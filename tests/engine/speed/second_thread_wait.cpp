// A second copy of the file that sets the compute threads' wait and starts
// its watcher, as a binary holds when a library it links was built on the
// engine too: the spin tests check that one watcher runs all the same.
#include "process/thread_wait.cpp"
