// How a test starts a program of this build: directly, or through the emulator that
// a cross build runs its programs with (no binfmt needed).
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Whether the programs of this build run under an emulator.
bool UnderEmulator();

// argv that starts `program` with `arguments`, the emulator's words first.
std::vector<std::string> ChildCommand(const std::string& program, const std::vector<std::string>& arguments = {});

// The same as one line for a shell (popen); the words must not need quoting.
std::string ChildShellCommand(const std::string& program);

}  // namespace test_support
