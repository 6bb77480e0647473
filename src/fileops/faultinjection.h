// Test seam of the apply: every file operation of backup, replace, rollback and clean-up passes through
// applyStepDone(). Only in builds with UPDATE_FAULT_INJECTION it reads two environment variables:
//   UPDATE_TEST_KILL_AFTER_OP=N          the process kills itself (SIGKILL) right after its N-th operation;
//   UPDATE_TEST_FILE_LIMIT_AFTER_OP=N:B  after the N-th operation no file may grow beyond B bytes
//                                        (RLIMIT_FSIZE, SIGXFSZ ignored): writes fail as on a full disk.
// Both count in a run of the helper role ("updatehelper") only when the value begins with "helper:".
// Elsewhere it does nothing.
#pragma once

namespace fileops {

void applyStepDone();

// The number of operations passed so far in this process.
int applyStepCount();

} // namespace fileops
