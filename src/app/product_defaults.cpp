// The defaults a user gets; the tests' build links tests/support/short_defaults.cpp instead,
// so that one library serves both.
#include "core/phase/phase_deadline.h"
#include "core/socket_setup.h"

extern const double PHASE_SECONDS = 6;
extern const int CONTROL_IDLE_SECONDS = 60;
