// Ctrl+C at the console counts as a touch while a thread waits on the touch event, so
// an operator without a touch screen still ends the exchange test with its summary. At
// any other time Ctrl+C ends the program as it always would.
#pragma once

#include "kernel.h"

namespace touch {

// Takes over SIGINT. False when SIGINT was not at its default action (ignored, as for
// a background job, or handled by someone else): then it is left as it was.
bool ArmInterruptTouch(HANDLE touchEvent);

}  // namespace touch
