/* The channel test run: open the controller, fix the frame format, set bit clock
 * and mode, lend the channel to one procedure, close it. */
#include "channel_run.h"

#include <wchar.h>

#include "can_driver.h"
#include "option.h"
#include "procedures.h"
#include "settings.h"

#define BIT_RATE 1000000
#define DEVICE_NAME_SIZE 20

typedef int (*Procedure)(HANDLE channel);

static int RunOnChannel(int index, Procedure procedure)
{
	wchar_t deviceName[DEVICE_NAME_SIZE];
	HANDLE channel;

	(void)swprintf(deviceName, DEVICE_NAME_SIZE, L"CAN%x:", index); /* an int's fits */
	channel = CANOpenHandle(deviceName);
	if (channel == INVALID_HANDLE_VALUE) {
		wprintf(L"Error ont CANOpenHandle\n");
		return -1;
	}

	txFormat = extendedFrames ? 1 : 0;
	CANSetClockRate(channel, BIT_RATE);
	CANSetMode(channel, channelMode, 0);

	procedure(channel);

	CloseHandle(channel);
	return 1;
}

int RunChannelTest(int index, int test)
{
	return RunOnChannel(index, test == TEST_EXCHANGE ? ExchangeTest : ReceiveMonitor);
}

int RunSendTest(int index)
{
	return RunOnChannel(index, SendBurst);
}
