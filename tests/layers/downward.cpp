// Compiled in the server layer, it names headers of every layer below it: the build takes it.
#include "ikpeloraipcserver.h"
#include "jsonhelper.h"
#include "kpeloraipcutils.h"
#include "kpeloraserverhandler.h"
#include "kpeloraipcserver.h"
