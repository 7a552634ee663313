/* Owns the CAN channel for one test: open, configure, hand over, close. */
#pragma once

/* test: TEST_MONITOR or TEST_EXCHANGE (option.h). -1 when the controller cannot be
 * opened, else 1. */
int RunChannelTest(int index, int test);
int RunSendTest(int index);
