// What each of the service's threads says about itself: a name that top, ps
// and a debugger show, and, for the threads that convert, a priority below
// that of the threads serving connections.
#pragma once

#include <string>

namespace lumaro {

// Names the calling thread; Linux keeps at most 15 characters, so a longer
// name is cut there.
void nameThisThread(const std::string& name);

// Lowers the calling thread's priority by limits::conversionNiceIncrement
// (its nice value up, to at most 19). Only this thread changes: on Linux
// each thread has a nice value of its own. Best effort: a sandbox that
// forbids setpriority leaves the thread as it was.
void lowerThisThreadPriority();

}  // namespace lumaro
