/*
 * Turns a program path into a command that runs it, putting the words of kEmulator in front when
 * there are any. The argv form splits kEmulator at white space, so a single word of it cannot
 * contain a blank.
 */
#include "emulator.h"

#include <sstream>

namespace test_support {

namespace {

// The build's CMAKE_CROSSCOMPILING_EMULATOR, its words joined by blanks.
const char kEmulator[] = TEST_EMULATOR;

}  // namespace

bool UnderEmulator() { return kEmulator[0] != '\0'; }

std::vector<std::string> ChildCommand(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  std::istringstream words(kEmulator);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::string ChildShellCommand(const std::string& program) {
  return UnderEmulator() ? std::string(kEmulator) + " " + program : program;
}

}  // namespace test_support
