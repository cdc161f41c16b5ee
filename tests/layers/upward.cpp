// Compiled in the handler layer, it names a header of the server layer above: the build must
// refuse it (the handler's target does not see the server's folder).
#include "kpeloraipcserver.h"
