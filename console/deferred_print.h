/* Prints lines on their own short-lived threads so the caller never waits for the
 * console; at most 101 lines are in flight, and a line beyond that is dropped. */
#pragma once

#include "kernel.h"

/* 1 = taken (the text is copied before return), 0 = dropped. */
int PrintLineDeferred(const char *text);
DWORD PrinterThread(LPVOID lineCopy);
/* Waits, up to timeoutMs, until every line handed on so far is out: what the caller
 * prints next comes after them. 1 = all out, 0 = some still in flight. */
int WaitForDeferredLines(DWORD timeoutMs);
