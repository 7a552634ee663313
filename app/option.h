/* The command line: one option, a dash, an optional controller digit, an optional
 * e, then s, r or both. */
#pragma once

/* The procedure an option picks; PROCEDURE_NONE: the option picked none. */
enum { PROCEDURE_SEND = 0, PROCEDURE_RECEIVE = 1, PROCEDURE_NONE = 2 };
/* The procedure RunChannelTest lends the channel to. */
enum { TEST_MONITOR = 0, TEST_EXCHANGE = 1 };

/* 1 when accepted (selector: PROCEDURE_SEND or PROCEDURE_RECEIVE), else 0. */
int ParseOption(const char *option, int *selector);
void PrintUsage();
