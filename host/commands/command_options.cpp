/*
 * Reads leading options into the caller's strings through a table of known names, and reports
 * usage errors in one form. Values are stored as they are met, so an error further on leaves the
 * earlier ones set.
 */
#include "command_options.h"

#include <cstdio>
#include <cstring>

int CommandUsageError(const char* command, const char* usage, const std::string& why) {
  fprintf(stderr, "tarn-webapi %s: %s\n%s", command, why.c_str(), usage);
  return 2;
}

int ParseCommandOptions(int argc, char** argv, const char* command, const char* usage,
                        std::initializer_list<CommandOption> options, int* next) {
  int i = 0;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string name = argv[i];
    if (name == "--help") {
      printf("%s", usage);
      return 0;
    }
    const CommandOption* option = nullptr;
    for (const CommandOption& known : options) {
      if (name == known.name) option = &known;
    }
    if (option == nullptr) return CommandUsageError(command, usage, "unknown option " + name);
    // The next argument is taken whatever it looks like: "--user --json" sets the user to
    // "--json". An option given twice keeps its last value.
    if (i + 1 >= argc) return CommandUsageError(command, usage, name + " needs a value");
    *option->value = argv[++i];
    if (option->given != nullptr) *option->given = true;
  }
  *next = i;
  return -1;
}

int ParseConfigOnlyArguments(int argc, char** argv, const char* command, const char* usage, std::string* config) {
  int next = 0;
  const int status = ParseCommandOptions(argc, argv, command, usage, {{"--config", config}}, &next);
  if (status >= 0) return status;
  // The option loop stops at the first plain argument, so anything left over is unexpected here.
  if (next < argc) return CommandUsageError(command, usage, std::string("unexpected argument ") + argv[next]);
  return -1;
}
