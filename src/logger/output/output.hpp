// The output path: where accepted records wait, and what hands them to the
// system. The rest of the core and the binding include this header alone.
//
// Its files, each including only those listed before it:
//   thread_safety  clang's attributes for the locking below
//   owner_lock   a lock that knows its holder
//   pipe_lock    the record lock that keeps long writes whole on a shared pipe
//   registry     the open sinks, for whatever writes them all out
//   sink         one destination's block of whole records; a registry entry
//   flusher      the bounded delay: a thread that writes the registry out
//   endings      exit, fork and signal handlers over the registry
//   console      the sink on file descriptor 1
// What would be a back edge is a hook instead: the endings tell the lock
// how to end a process whose ending it deferred (OwnerLock::
// on_deferred_ending); the console gives its sink the C stdio hand-over
// (before_write); the caller of Sink::write arms the flusher when a record
// was left pending.
//
// Concurrency map
//
// Threads:
// - callers: the threads that call CppLogger, any number of them in one
//   logger at once. A caller about to wait (a write to the system, a lock
//   another thread holds, the flusher's stop) calls Waiting::begin, and the
//   binding gives the interpreter lock up until the call returns; nothing
//   here needs the interpreter lock. Above this layer a logger's own lock
//   (cpp_logger.hpp) comes before every lock below.
// - the flusher: one thread, every signal blocked; it takes the registry
//   lock, then each sink's lock by try_lock only, never waiting for one.
// - signal handlers: on any caller thread, never on the flusher; they may
//   interrupt a thread in the middle of a critical section of its own.
// - a fork child: the forking thread alone, with every lock taken by the
//   before-fork handlers (every logger's first, then the flusher stopped,
//   then these), reset in the child. fork() waits for the calls in flight.
//
// Locks, in the order they are taken (never the other way):
// 1. the registry lock (SinkRegistry::lock_): the list of open sinks and
//    each entry's links.
// 2. a sink's lock (SinkRegistry::Entry::lock): its block (bytes, pending,
//    capacity) and its write state (broken, a line cut). One sink's lock at
//    a time, except around fork and at a process's end, which take them all
//    in list order under the registry lock.
// 3. the pipe lock (pipe_lock.cpp): taken under a sink's lock around each
//    write to a pipe, and alone by the flusher (try_lock) and fork to let go
//    of the record lock kept between writes; it guards that record lock,
//    which belongs to the process, not to a thread. Record locks of other
//    processes come after it: a write waits for them (F_SETLKW) holding the
//    three, and a process waiting for the whole pipe first lets go of the
//    byte it kept, so that no two processes wait for each other.
// The flusher's mutex (flusher.cpp) guards its thread's state alone: it is
// never held while an OwnerLock is taken, nor the other way round.
//
// What a signal handler may call: OwnerLock's try_lock_bounded,
// unlock_without_ending, held_by_me and defer; SinkRegistry's
// write_out_and_let_go, write_out_and_hold and write_out_and_hold_or_defer;
// an entry's write_pending (write(2) alone), which takes the pipe lock with
// PipeWriteGuard's bounded wait; and write_all. They use atomics, write(2),
// poll(2), fcntl(2), getpid, clock_gettime and sched_yield only: no
// allocation, no mutex, no C stdio. A handler never
// waits for a lock its own thread holds: it skips that sink, or leaves the
// ending to the holder's unlock (OwnerLock::defer). An ending keeps every
// lock it took, so no other thread starts a write that the end would cut.
//
// Clang checks the locks (-Wthread-safety, thread_safety.hpp; an error in
// the clang builds of `make tsan`, `make fuzz` and the release wheel):
// OwnerLock is a capability, a member marked GUARDED_BY is read and written
// only with its lock held, a function marked REQUIRES is called only so.
// The functions whose locks outlive them (around fork, a process's end)
// are marked NO_THREAD_SAFETY_ANALYSIS, and the flusher's state is under a
// std::mutex that carries no attributes: ThreadSanitizer (make tsan) covers
// those.
//
// Rules no type states:
// - A sink's settings (its descriptor, ownership, immediacy, block size and
//   before_write) change only in open() and close(), by its owner, while it
//   is off the registry: the owner reads them without the lock (is_open()
//   on the hot path); others reach the sink only through the registry.
// - A log file's sink is opened and closed under its logger's lock, which
//   is what makes its owner one thread at a time; the console is opened
//   once and never closed.
// - A thread waits for the interpreter lock only with no lock of the
//   library held (it takes it back when its call returns), so a holder of
//   the interpreter lock may wait for any of them.
#pragma once

#include "console.hpp"
#include "endings.hpp"
#include "flusher.hpp"
#include "fork_gate.hpp"
#include "registry.hpp"
#include "sink.hpp"
#include "waiting.hpp"
