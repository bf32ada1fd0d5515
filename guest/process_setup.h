// Process-wide settings both guest programs make first thing in main.
#pragma once

namespace verdanook::guest {

// Ignores SIGPIPE (a write to a vanished peer becomes an error result) and
// marks every descriptor above the standard three close-on-exec, so that
// nothing our starter left open can reach a child (the sandbox's bwrap
// hands every inherited descriptor into the sandbox). Call before any
// thread starts.
void prepare_process();

}  // namespace verdanook::guest
