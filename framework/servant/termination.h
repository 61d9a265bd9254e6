// A servant asked to end (SIGTERM, SIGINT) cancels its work instead of
// dying on the spot: the handler only sets a flag, which the workers read
// as a cancel, so that a restore rolls its disks back and a backup removes
// what it placed before the process ends.
//
// Async-signal-safe: the handler touches one lock-free atomic.
#ifndef FRAMEWORK_SERVANT_TERMINATION_H
#define FRAMEWORK_SERVANT_TERMINATION_H

// Installs the handler for SIGTERM and SIGINT (and unblocks them).
bool install_termination_as_cancel();
// True once the process was asked to end.
bool termination_requested();

#endif
