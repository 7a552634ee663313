// Must not compile: a procedure that reaches up into the program's entry. The boundary
// test builds it and expects the include to be missing.
#include "settings.h"
#include "option.h"
