/* The deferred line printer: one short-lived thread per line, so the caller never
 * waits for the console. */
#include "deferred_print.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "settings.h"

/* Up to LINES_IN_FLIGHT + 1 lines may be outstanding: the check comes before the
 * increment. */
#define LINES_IN_FLIGHT 100

int PrintLineDeferred(const char *text)
{
	size_t length;
	char *copy;
	HANDLE printer;

	if (linesStarted.load() > linesDone.load() + LINES_IN_FLIGHT)
		return 0;

	length = strlen(text);
	copy = new (std::nothrow) char[length + 1];
	if (copy == NULL)
		return 0;

	linesStarted++;
	memcpy(copy, text, length + 1);

	printer = CreateThread(NULL, 0, PrinterThread, copy, 0, NULL);
	if (printer == NULL) {
		/* nobody will print or free it: give back the copy and its place */
		delete[] copy;
		linesStarted--;
		return 0;
	}
	CloseHandle(printer);
	return 1;
}

DWORD PrinterThread(LPVOID lineCopy)
{
	char *line = static_cast<char *>(lineCopy);

	puts(line);
	linesDone++;
	delete[] line;
	return 0;
}

int WaitForDeferredLines(DWORD timeoutMs)
{
	DWORD waited;

	for (waited = 0; linesDone.load() < linesStarted.load(); waited++) {
		if (waited >= timeoutMs)
			return 0;
		Sleep(1);
	}
	return 1;
}
