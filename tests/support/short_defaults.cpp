// The build the tests run: phases and an idle limit short enough that whole runs, and dead
// peers, take seconds. Tests that time phases give --time themselves.
#include "core/phase/phase_deadline.h"
#include "core/socket_setup.h"

extern const double PHASE_SECONDS = 1;
extern const int CONTROL_IDLE_SECONDS = 3;
