// Must not compile: program code that reaches past the driver's API header. The
// boundary test builds it and expects the include to be missing; that the program
// reaches the API header is a probe of its own.
#include "cansdk/bus/udp/udp_bus.h"
