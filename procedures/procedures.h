/* The test procedures. Each borrows an open channel and never closes it. */
#pragma once

#include "kernel.h"

#define ID_START1 0x111
#define ID_START2 0x112
#define ID_DATA 0x222
#define ID_STOP 0x555
#define ID_ABORT 0x666

/* One wait for a frame or a status event. */
#define WAIT_MS 5000

int SendBurst(HANDLE channel);
int ReceiveMonitor(HANDLE channel);
int ExchangeTest(HANDLE channel);

int StartTouchWatcher();
DWORD TouchWatcher(LPVOID parameter);
