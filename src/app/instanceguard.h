// Lets one instance of an executable run at a time, keyed by the executable's full path.
#pragma once

#include <QString>

// The key of this executable: its native full path followed by "SystemObject_Update".
QString instanceKey();

// Takes the instance lock for the rest of the process; false when another instance holds it.
bool acquireInstanceLock();
