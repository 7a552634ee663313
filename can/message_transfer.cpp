/* The two wrappers between the program's CanMessage and the driver's transfer
 * request: one message in through buffers 1 and 5, one message out through 9. */
#include <string.h>

#include "can_driver.h"

// Each wrapper fills its own static request block, passes it to CANTransfer and returns that
// call's result. Receiving offers two descriptors, one per identifier format, and copies the one
// that was served into the caller's message; sending fills a single descriptor from it. All
// callers share these blocks, so two calls of the same wrapper must not overlap.
#define RX_STANDARD_BUFFER 1
#define RX_EXTENDED_BUFFER 5
#define DIRECTION_RECEIVE 1
#define DIRECTION_TRANSMIT 0
#define STAMP_UNSET 0xFFFF

TransferRequest receiveRequest;
TransferRequest sendRequest;

static void PrepareReceiveDescriptor(BufferDescriptor *desc, uint8_t buffer, uint32_t extended,
				     uint32_t *result)
{
	desc->buffer = buffer;
	desc->direction = DIRECTION_RECEIVE;
	desc->extended = extended;
	desc->fixedA = 0;
	desc->id = 1;
	desc->fixedB = 0;
	desc->fixedC = 1;
	desc->length = 8;
	desc->resultAddress = result;
	desc->stamp = STAMP_UNSET;
}

int ReceiveCanMessage(HANDLE channel, CanMessage *msg)
{
	// Both descriptors carry this variable's address, which is valid only during this call, so
	// each call sets it again.
	uint32_t result = 0;
	const BufferDescriptor *delivered;
	int slot;
	int r;

	if (channel == INVALID_HANDLE_VALUE)
		return 0;

	memset(receiveRequest.descriptors[0].data, 0, sizeof(receiveRequest.descriptors[0].data));
	receiveRequest.descriptorCount = 2;
	PrepareReceiveDescriptor(&receiveRequest.descriptors[0], RX_STANDARD_BUFFER, 0, &result);
	PrepareReceiveDescriptor(&receiveRequest.descriptors[1], RX_EXTENDED_BUFFER, 1, &result);

	r = (int)CANTransfer(channel, &receiveRequest);
	if (r == 0)
		return 0;

	/* served counts from 1; anything else than 2 means the first descriptor */
	slot = receiveRequest.served > 1 ? receiveRequest.served - 1 : 0;
	// served 2 gives slot 1; served 3 gives 2, past the two prepared descriptors, and falls back
	// to 0.
	if (slot > 1)
		slot = 0;
	delivered = &receiveRequest.descriptors[slot];

	msg->result = result;
	msg->extended = delivered->extended;
	msg->stamp = delivered->stamp;
	msg->slot = (uint16_t)slot;
	msg->id = delivered->id;
	msg->length = delivered->length;
	memcpy(msg->data, delivered->data, sizeof(msg->data));
	return r;
}

int SendCanMessage(HANDLE channel, const CanMessage *msg)
{
	uint32_t result = 0;
	BufferDescriptor *desc = &sendRequest.descriptors[0];
	size_t copied;

	if (channel == INVALID_HANDLE_VALUE)
		return 0;

	sendRequest.descriptorCount = 1;
	desc->buffer = TX_BUFFER;
	desc->direction = DIRECTION_TRANSMIT;
	desc->extended = msg->extended == 1 ? 1 : 0;
	desc->fixedA = 0;
	desc->id = msg->id;
	desc->fixedB = 0;
	desc->fixedC = 1;
	desc->length = msg->length;
	desc->resultAddress = &result;

	// A length of 3 copies 3 bytes; one beyond the descriptor's array is cut to its size, while
	// desc->length keeps the caller's value.
	copied = msg->length < sizeof(desc->data) ? msg->length : sizeof(desc->data);
	memcpy(desc->data, msg->data, copied);

	return (int)CANTransfer(channel, &sendRequest);
}
