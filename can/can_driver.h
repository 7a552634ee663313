/* What the program passes to the CAN driver library and relies on of it, its own
 * message record, and the two wrappers that move one message in or out. */
#pragma once

#include <stdint.h>

#include "cansdk.h"

struct CanMessage {
	uint32_t extended; /* 1 = 29-bit identifier; anything else sends standard */
	uint32_t id;
	uint32_t reserved;
	uint16_t length;
	uint16_t slot; /* receive: descriptor (0 or 1) that delivered */
	uint32_t stamp;
	uint32_t result;
	uint8_t data[8];
};

/* CANPrepareMB's formats. */
#define FORMAT_STANDARD 0
#define FORMAT_EXTENDED 1
/* The message buffer every transmission goes through. */
#define TX_BUFFER 9
/* CANPrepareMB's buffer word: `buffer` in the chain that buffer `first` heads. */
#define CHAINED_BUFFER(first, buffer) (((uint32_t)(first) << 16) | (uint32_t)(buffer))

/* Nonzero when a message was copied into msg; 0 when none (msg untouched). */
int ReceiveCanMessage(HANDLE channel, CanMessage *msg);
int SendCanMessage(HANDLE channel, const CanMessage *msg);

/* The wrappers' request blocks; static, zero at start, one per wrapper. */
extern TransferRequest receiveRequest;
extern TransferRequest sendRequest;
