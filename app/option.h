/* The command line: one option, a dash, an optional controller digit, an optional
 * e, then s, r or both. */
#pragma once

/* 1 when accepted (selector: 0 send burst, 1 receive monitor), else 0. */
int ParseOption(const char *option, int *selector);
void PrintUsage();
