// Must not compile: program code that reaches past the driver's API header. The
// boundary test builds it and expects the include to be missing.
#include "can_driver.h"
#include "cansdk/bus/udp/udp_bus.h"
