// Runs the Python model of the Bayesian filter (bayes_model.py beside this
// file) on a batch of commands and returns its answer lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz::test {

inline std::vector<std::string> RunBayesModel(const std::string& Commands) {
  CommandResult R = RunCommand(std::string(Python3()) + " " + ShellQuote(DataPath("server/antispam/bayes_model.py")),
                               Commands);
  EXPECT_EQ(R.ExitCode, 0);
  std::vector<std::string> Lines;
  std::istringstream In(R.Output);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// A double as Python's float.hex writes it and reads it back.
inline std::string FloatHex(double Value) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%a", Value);
  return Buffer;
}

inline double ParseFloatHex(const std::string& Text) { return std::strtod(Text.c_str(), nullptr); }

}  // namespace qz::test
