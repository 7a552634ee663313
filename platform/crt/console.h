// The console of the program's run-time: everything goes to stdout, wide text
// (wprintf) and narrow text (printf, puts) alike, unbuffered.
#pragma once

// Makes stdout unbuffered, so that a killed process has lost nothing it printed.
// Call before anything is printed; the platform start-up does.
void ConsoleStart();
