// Lets the C digest program choose the residual search path through the
// library's test hook: 0 the float search, 1 the 16-bit search, -1 the
// processor check.
#include "encoder/processor_check.h"

extern "C" void DigestChooseSearchPath(int choice) { OverrideIntegerPath(choice); }
