// Stopping the tool from outside: SIGINT (Ctrl-C), SIGTERM (how render farms stop
// jobs) and SIGHUP (a closed terminal) are treated alike.
//
// While a StopSignals guard exists, a signal removes every temporary file the tool
// has on disk (see cli/system/Staging.h) and ends the process with status 128 + its
// number, unless a run has said it can stop cleanly (AllowCleanStop): then the first
// signal only sets StopSignal(), the run finishes or abandons its frames in flight
// and returns, and a second signal ends the process at once, as above.
#pragma once

namespace drelmo_cli {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();  // puts back what was there before
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// For the life of this guard, the first signal asks the run to stop.
class AllowCleanStop {
public:
    AllowCleanStop();
    ~AllowCleanStop();
    AllowCleanStop(const AllowCleanStop&) = delete;
    AllowCleanStop& operator=(const AllowCleanStop&) = delete;
};

// The signal that asked the run to stop, or 0.
int StopSignal();

}  // namespace drelmo_cli
