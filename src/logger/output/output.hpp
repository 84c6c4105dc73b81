// The output path: where accepted records wait, and what hands them to the
// system. The rest of the core and the binding include this header alone.
//
// Its files, each including only those listed before it:
//   locks          the table of every lock: order, what it guards, who takes it
//   thread_safety  clang's attributes for the locking of the table
//   waiting        what a caller does before it waits, and how long it may
//   fork_gate      what lets fork() go ahead without waiting for a destination
//   owner_lock     a lock that knows its holder
//   intrusive_list a list whose links live in its elements, checked by clang
//   pipe_lock      the record lock that keeps long writes whole on a shared pipe
//   registry       every sink, for whatever writes them all out
//   sink           one destination's block of whole records; a registry entry
//   flusher        the bounded delay: a thread that writes the registry out
//   endings        exit, fork and signal handlers over the registry
//   ending_steps   what only the endings' callers call (not included here)
//   console        the sink on file descriptor 1
// What would be a back edge is a hook instead: the endings tell the lock
// how to end a process whose ending it deferred (OwnerLock::
// on_deferred_ending); the console gives its sink the C stdio hand-over
// (before_write); the caller of Sink::write arms the flusher when a record
// was left pending.
//
// Concurrency map. The locks, their order and who takes them: locks.hpp.
//
// Threads:
// - callers: the threads that call CppLogger, any number of them in one
//   logger at once. A caller about to wait calls Waiting::begin, and the
//   binding gives the interpreter lock up until the call returns; nothing
//   here needs the interpreter lock.
// - the flusher: one thread, every signal blocked, which waits for no
//   destination and no lock (Patience::none): what it cannot write now it
//   tries again after another delay.
// - signal handlers: on any caller thread, never on the flusher; they may
//   interrupt a thread in the middle of a critical section of its own.
// - a fork child: the forking thread alone; fork waits for no thread that
//   waits (fork_gate.hpp), and the child resets every lock.
//
// What a signal handler may call: OwnerLock's try_lock_bounded,
// unlock_without_ending, held_by_me and defer; the endings' write-outs
// (Endings, through SinkRegistry's write_out_for_ending), an entry's
// write_out(Patience::handler) (write(2) alone), which takes the pipe lock
// with PipeWriteGuard's bounded wait; and write_all. They use atomics,
// write(2), poll(2), fcntl(2), getpid, clock_gettime and sched_yield only:
// no allocation, no mutex, no C stdio.
//
// Clang checks the locks (-Wthread-safety, thread_safety.hpp): OwnerLock is
// a capability, a member marked GUARDED_BY is read and written only with
// its lock held, a function marked REQUIRES is called only so. The
// functions whose locks outlive them (a process's end, a fork child's
// reset) are marked NO_THREAD_SAFETY_ANALYSIS, and the flusher's state is
// under a std::mutex that carries no attributes: ThreadSanitizer (make
// tsan) covers those.
//
// Rules no type states:
// - A sink's settings (its descriptor, ownership, immediacy, block size and
//   before_write) change only by its owner, under its lock: the owner reads
//   them without it (is_open() on the hot path), others with it.
// - A log file's sink (and a JSON file's) is opened, switched and closed
//   under its logger's lock, which is what makes its owner one thread at a
//   time; the console is opened once and never closed.
// - A thread waits for the interpreter lock only with no lock of the
//   library held (it takes it back when its call returns), so a holder of
//   the interpreter lock may wait for any of them.
#pragma once

#include "locks.hpp"

#include "console.hpp"
#include "endings.hpp"
#include "flusher.hpp"
#include "fork_gate.hpp"
#include "intrusive_list.hpp"
#include "registry.hpp"
#include "sink.hpp"
#include "waiting.hpp"
