// The leading "--name VALUE" options of tarn-webapi's sub-commands, read one
// way for all of them.
#pragma once

#include <initializer_list>
#include <string>

struct CommandOption {
  const char* name;       // "--config"
  std::string* value;     // where its value goes
  bool* given = nullptr;  // set when the option was given, if not null
};

// Prints "tarn-webapi COMMAND: why" and the usage on stderr; returns 2.
int CommandUsageError(const char* command, const char* usage, const std::string& why);

// Reads the options before the first argument that does not start with "--".
// -1 to go on, with *next the index of that argument; else the exit status:
// 0 after --help (usage on stdout), 2 for an unknown option or one without a
// value (said on stderr with the usage).
int ParseCommandOptions(int argc, char** argv, const char* command, const char* usage,
                        std::initializer_list<CommandOption> options, int* next);

// The arguments of a sub-command that takes only [--config FILE] (and
// --help): the same statuses, and anything after the options is an error.
int ParseConfigOnlyArguments(int argc, char** argv, const char* command, const char* usage, std::string* config);
