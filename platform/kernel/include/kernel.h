// Kernel services the program was written against (events, threads, priorities,
// time), rebuilt on Linux. The API is flat and C-like because the program calls it
// as it called the device's kernel; everything behind it lives in platform/kernel.
#pragma once

#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const wchar_t* LPCWSTR;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

// Thread priorities run from 0 (most urgent) to 255; a new thread starts at 251.
constexpr int THREAD_PRIORITY_DEFAULT = 251;

// --- events -------------------------------------------------------------------
// A name that already exists returns a new handle to the same event (its reset mode
// and state stay as they are). An event lives while any handle to it is open.
HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
// NULL when no event of that name exists.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL SetEventData(HANDLE event, DWORD data);
DWORD GetEventData(HANDLE event);

// WAIT_OBJECT_0 + the lowest index signalled, WAIT_TIMEOUT or WAIT_FAILED. Only the
// object that satisfied the wait is reset, and only when it is auto reset.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Closes any kind of handle: event, thread (the thread runs on, detached) or CAN channel.
BOOL CloseHandle(HANDLE handle);

// --- threads ------------------------------------------------------------------
// The thread runs at once; closing the returned handle detaches it. NULL on failure.
HANDLE CreateThread(void* securityAttributes, DWORD stackSize, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId);
// A pseudo-handle that always means the calling thread; it needs no CloseHandle.
HANDLE GetCurrentThread();
// The priority last set on the thread (251 for a new thread), whether or not Linux
// let the process apply it; THREAD_PRIORITY_ERROR_RETURN for an unknown handle.
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
int CeGetThreadPriority(HANDLE thread);
BOOL CeSetThreadPriority(HANDLE thread, int priority);

// --- time ---------------------------------------------------------------------
// Milliseconds since an arbitrary start, wrapping at 2^32: compare differences only.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
