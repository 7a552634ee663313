/* The touch stop watcher: a thread that waits for the touch-screen driver's event
 * and then asks the exchange test to stop. */
#include "procedures.h"
#include "settings.h"

#define TOUCH_EVENT_NAME L"EventTouch"
#define SETTLE_MS 1000
#define SETTLE_WAITS 10
#define SETTLE_WAIT_MS 100

/* Filled, used and closed by the watcher thread alone. */
static HANDLE touchEvent;

int StartTouchWatcher()
{
	HANDLE watcher = CreateThread(NULL, 0, TouchWatcher, NULL, 0, NULL);

	if (watcher != NULL)
		CloseHandle(watcher);
	Sleep(1);
	return 0;
}

DWORD TouchWatcher(LPVOID parameter)
{
	int wait;

	(void)parameter;
	touchEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, TOUCH_EVENT_NAME);
	if (touchEvent == NULL)
		return 0;

	/* Touches while the screen settles are taken and ignored. */
	Sleep(SETTLE_MS);
	for (wait = 0; wait < SETTLE_WAITS; wait++)
		WaitForSingleObject(touchEvent, SETTLE_WAIT_MS);

	/* Armed. The flag is not cleared here: it is 0 since the start, and a stop
	 * frame that came in while the screen settled must not be undone. */
	WaitForSingleObject(touchEvent, INFINITE);
	CloseHandle(touchEvent);
	stopRequested = 1;
	return 0;
}
