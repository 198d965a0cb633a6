// `velmora convert`: one file, a batch, a folder tree or a pipe.
#pragma once

#include <string>
#include <vector>

namespace velmora::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitMissing = 3;
constexpr int kExitRead = 4;
constexpr int kExitWrite = 5;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

extern const char* const kConvertUsage;
extern const char* const kConvertHelp;

// Prints "velmora: <what>" and the usage lines; returns kExitUsage.
int UsageError(const std::string& what, const char* usage);

int ConvertCommand(const std::vector<std::string>& args);

}  // namespace velmora::cli
