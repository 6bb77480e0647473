// A whole run of the tool inside the test process, with a "user" that acts on its windows.
#pragma once

#include <QStringList>

#include <functional>

// Whether the run may end before the user has finished acting: a console run off screen (as the tests run)
// closes its windows by itself after a failure.
enum class UserActs { Always, MaybeNot };

// Runs the run sequence with a fresh controller. Every 20 ms, until it first returns true, user is called to
// look at the windows and act. A run still going after 15 s is ended with exit code 99. Returns the run's exit
// code, or -2 when the user never acted (unless MaybeNot), or -3 when a window was still visible at the end
// (both with a warning).
int runSequenceAsUser(const QStringList &arguments, const std::function<bool()> &user,
                      UserActs acts = UserActs::Always);
