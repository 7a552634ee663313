/* The option grammar and the usage text. */
#include "option.h"

#include <wchar.h>

#include "settings.h"

/* Six fixed steps, left to right; an optional step consumes its character only
 * when it matches. */
int ParseOption(const char *option, int *selector)
{
	const char *cursor = option;
	int procedureSeen = 0;

	if (*cursor != '-')
		return 0;
	cursor++;

	if (*cursor == '1' || *cursor == '2') {
		canIndex = *cursor - '0';
		cursor++;
	}
	if (*cursor == 'e' || *cursor == 'E') {
		extendedFrames = 1;
		cursor++;
	}
	if (*cursor == 's' || *cursor == 'S') {
		*selector = PROCEDURE_SEND;
		procedureSeen = 1;
		cursor++;
	}
	if (*cursor == 'r' || *cursor == 'R') {
		*selector = PROCEDURE_RECEIVE;
		procedureSeen = 1;
		cursor++;
	}

	if (*cursor != '\0')
		return 0;
	return procedureSeen;
}

void PrintUsage()
{
	wprintf(L" MORVEK.EXE ----------------------------------\n");
	wprintf(L"Command line usage:\n");
	wprintf(L" -2 : CanIndex CAN2:\n");
	wprintf(L" -e : Use Extended Frames\n");
	wprintf(L" -s : For send CAN message\n");
	wprintf(L" -r : For receive CAN message\n");
	wprintf(L" -b : For receive/transmit message\n");
	wprintf(L" -xb: For x= (r or b) buffered    \n");
	wprintf(L"----------------------------------------------\n");
}
