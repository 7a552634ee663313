// The bus time's segment as a file in /dev/shm: opened this user's and locked shared,
// given its memory, and removed once no node uses it.
#pragma once

#include <string>

#include "cansdk/pacing/bus_time.h"
#include "common/unique_fd.h"

namespace cansdk::segment {

constexpr char kShmDirectory[] = "/dev/shm";

// The segment `name`, created where there is none, checked and locked shared; none,
// with why in `error`, where it cannot be used.
platform::UniqueFd OpenInUse(const std::string& name, BusClock& clock, std::string& error);
// Gives the segment open on `fd` its memory; `created`: it was empty.
bool Allocate(int fd, bool& created, std::string& error);
void RemoveIfUnused(int fd, const std::string& name);

}  // namespace cansdk::segment
