// Process-wide settings both guest programs make first thing in main.
#pragma once

namespace verdanook::guest {

// Undoes what our starter may have left us and the programs depend on:
// - every signal back at its default action (an ignored SIGCHLD would make
//   the kernel reap the sandbox behind the supervisor's back), then SIGPIPE
//   ignored (a write to a vanished peer becomes an error result), and an
//   empty signal mask;
// - the soft descriptor limit raised to kDescriptorBudget (within the hard
//   limit), what the connection limits need;
// - every descriptor above the standard three marked close-on-exec, so that
//   nothing our starter left open can reach a child (the sandbox's bwrap
//   hands every inherited descriptor into the sandbox): close_range where
//   the kernel has it (5.11), else one by one.
// Each step is best effort: a failure leaves that setting as it was. Call
// before any thread starts.
void prepare_process();

// The one-by-one close-on-exec marking prepare_process falls back to: every
// open descriptor from `first` up, as /proc/self/fd lists them (or, without
// /proc, every number below the soft descriptor limit).
void mark_close_on_exec_from(int first);

}  // namespace verdanook::guest
