// The console of the program's run-time: everything goes to stdout, wide text
// (wprintf) and narrow text (printf, puts) alike, unbuffered.
#pragma once

// Gives each of descriptors 0, 1 and 2 that is closed /dev/null. Call before anything
// opens a file or socket: a closed one would be the next descriptor opened, and the
// console would write into that (stdout onto the CAN bus, as datagrams).
void OpenStandardDescriptors();

// Makes stdout unbuffered, so that a killed process has lost nothing it printed.
// Call before anything is printed; the platform start-up does.
void ConsoleStart();
