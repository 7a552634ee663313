// The option grammar: one table of what is accepted, what is rejected, and what each
// option leaves in the settings.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "option.h"
#include "settings.h"

namespace {

struct OptionCase {
  const char* option;
  int accepted;
  int selector;  // 2: untouched
  int canIndex;
  int extendedFrames;
};

// clang-format off
const OptionCase kCases[] = {
    {"-s", 1, 0, 1, 0},   {"-S", 1, 0, 1, 0},    {"-2s", 1, 0, 2, 0},   {"-1s", 1, 0, 1, 0},
    {"-2es", 1, 0, 2, 1}, {"-2ES", 1, 0, 2, 1},  {"-es", 1, 0, 1, 1},   {"-r", 1, 1, 1, 0},
    {"-R", 1, 1, 1, 0},   {"-1Er", 1, 1, 1, 1},  {"-2r", 1, 1, 2, 0},   {"-sr", 1, 1, 1, 0},
    {"-SR", 1, 1, 1, 0},  {"-2eSr", 1, 1, 2, 1},
    // rejected: wrong order, missing procedure letter, no dash, bad digit, trailing text
    {"-rs", 0, 1, 1, 0},  {"-e2s", 0, 2, 1, 1},  {"-se", 0, 0, 1, 0},   {"-2", 0, 2, 2, 0},
    {"-e", 0, 2, 1, 1},   {"-", 0, 2, 1, 0},     {"s", 0, 2, 1, 0},     {"-3s", 0, 2, 1, 0},
    {"-b", 0, 2, 1, 0},   {"-xb", 0, 2, 1, 0},   {"-rb", 0, 1, 1, 0},   {"-s ", 0, 0, 1, 0},
    {"", 0, 2, 1, 0},     {"-22s", 0, 2, 2, 0},  {"--s", 0, 2, 1, 0},   {"-ees", 0, 2, 1, 1},
};
// clang-format on

// What CTest shows for a case: the option as typed.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << '"' << c.option << '"'; }

// A test name of the option: letters and digits, "dash_" for a dash, "blank" for a blank.
std::string OptionName(const ::testing::TestParamInfo<OptionCase>& info) {
  std::string name;
  for (const char* c = info.param.option; *c; ++c) {
    if (*c == '-') {
      name += "dash_";
    } else if (*c == ' ') {
      name += "_blank";
    } else {
      name += *c;
    }
  }
  return name.empty() ? "empty" : name;
}

class OptionGrammar : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionGrammar, AcceptsOrRejectsAndSetsSettings) {
  const OptionCase& c = GetParam();
  canIndex = 1;
  extendedFrames = 0;
  int selector = 2;

  EXPECT_EQ(ParseOption(c.option, &selector), c.accepted) << c.option;
  EXPECT_EQ(selector, c.selector) << c.option;
  EXPECT_EQ(canIndex, c.canIndex) << c.option;
  EXPECT_EQ(extendedFrames, c.extendedFrames) << c.option;
}

INSTANTIATE_TEST_SUITE_P(Table, OptionGrammar, ::testing::ValuesIn(kCases), OptionName);

TEST(OptionGrammar, ExtendedFlagIsNeverCleared) {
  extendedFrames = 1;
  int selector = 2;
  EXPECT_EQ(ParseOption("-s", &selector), 1);
  EXPECT_EQ(extendedFrames, 1);
}

}  // namespace
