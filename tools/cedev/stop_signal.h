// Ctrl-C and friends: SIGINT, SIGTERM and SIGHUP end cedev's loops cleanly
// (the device is still unplugged and shut down). The handler only writes to
// a pipe, so loops wait for it with poll() next to their other descriptors.
#pragma once

namespace cedev {

// Installs the handlers once; SIGPIPE is ignored (a closed standard output
// shows as a failed write instead).
void InstallStopSignals();
// Readable once a stop was asked for; never drained.
int StopFd();
bool StopRequested();

}  // namespace cedev
