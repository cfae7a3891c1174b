// Whether a run's sockets fit the process's limit on open files.
#pragma once

// Whether this process may hold count more descriptors than it holds now; raises its soft
// limit towards the hard one where that helps. Says on standard error why not.
bool descriptors_available(int count);
