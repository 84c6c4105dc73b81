// Every lock of the library, in the one order they are taken (a thread
// holding one takes only those below it), what each guards, who takes it
// and whether a signal handler may. Other headers point here rather than
// restate it; clang checks what the attributes state (thread_safety.hpp).
//
// | # | lock                        | guards                               | taken by                                   | handler |
// |---|-----------------------------|--------------------------------------|--------------------------------------------|---------|
// | 0 | the interpreter lock        | Python objects                       | the binding's calls; given up at the first | no      |
// |   |                             |                                      | wait (waiting.hpp), taken back only with   |         |
// |   |                             |                                      | no lock below held (CoreCall)              |         |
// | 1 | the loggers' list           | the list and each logger's links     | a logger's construction and destruction,   | no      |
// |   | (LoggerList::lock_)         | (logger_list.hpp)                    | holding no other lock                      |         |
// | 2 | a logger's lock             | its settings and gate, record heads, | every operation of that logger             | no      |
// |   | (GatedSettings::lock)       | its log file's opening and closing   |                                            |         |
// | 3 | the registry                | the list of sinks and their links    | a sink's construction and destruction; the | bounded |
// |   | (SinkRegistry::lock_)       | (registry.hpp)                       | flusher and fork (try_lock); the endings   |         |
// | 4 | a sink's lock               | its block and write state; its       | its logger's calls (under 2: Nesting::     | bounded |
// |   | (SinkRegistry::Entry::lock) | settings, changed by its owner alone | inside on the hot path); the flusher and   |         |
// |   |                             | (sink.hpp)                           | fork (try_lock); the endings, which take   |         |
// |   |                             |                                      | them all in list order under 3             |         |
// | 5 | the pipe lock (pipe_lock.   | the process's record locks on pipes  | around each write to a pipe, under 4; alone| bounded |
// |   | cpp process_lock)           | and the byte kept between writes     | by flush, close, the flusher (try_lock)    |         |
// | 6 | other processes' record     | their writes to a shared pipe        | a write to a pipe waits for them (F_SETLKW)| bounded |
// |   | locks (fcntl)               |                                      | holding what it holds of 2 to 5            |         |
//
// Leaves, under which nothing is taken: the flusher's std::mutex (its
// thread's state; flusher.cpp), taken by arm() under 2 and by the thread and
// its stop; C stdio's lock of stdout, taken by the console's hand-over
// before a write, under 4 and never by a handler.
//
// A signal handler ("bounded": OwnerLock::try_lock_bounded) never waits for
// a lock its own thread holds: it passes that sink over, or leaves the
// ending to the holder's unlock (OwnerLock::defer). An ending keeps every
// lock it took, so that no other thread starts a write the end would cut.
//
// Waits and fork. Every wait outside a handler (for a lock, for the system
// to take a write, for a file to open, for another process's record lock)
// parks the thread (fork_gate.hpp) at a point where what its locks guard is
// consistent; a change waits for what it needs before it changes anything.
// fork() waits for threads busy between such points only, which hold their
// locks for a memory copy; the child resets 1 to 5 and forgets the pending
// records, which are the parent's to write.
#pragma once
