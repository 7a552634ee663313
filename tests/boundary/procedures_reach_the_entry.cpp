// Must not compile: a procedure that reaches up into the program's entry. The boundary
// test builds it and expects the include to be missing; that the procedures reach the
// settings is a probe of its own.
#include "option.h"
