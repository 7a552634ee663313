/* morvek: a console test program for CAN buses. One option picks the controller,
 * the frame format and the procedure; without one it runs the exchange test. */
#include <wchar.h>

#include "channel_run.h"
#include "option.h"
#include "settings.h"

int main(int argc, char *argv[])
{
	int selector = PROCEDURE_NONE;

	wprintf(L"Morvek: CAN Test Application \n");

	if (argc != 2) {
		wprintf(L"Missing argument test with Default\n");
		PrintUsage();
		canIndex = 1;
		RunChannelTest(canIndex, TEST_EXCHANGE);
		return 0;
	}

	if (!ParseOption(argv[1], &selector)) {
		PrintUsage();
		return 0;
	}
	if (selector == PROCEDURE_SEND)
		RunSendTest(canIndex);
	else if (selector == PROCEDURE_RECEIVE)
		RunChannelTest(canIndex, TEST_MONITOR);
	return 0;
}
