// Loading web-API modules: the only place the host touches the dynamic loader
// and the module folder.
#pragma once

#include <string>
#include <vector>

// Fails with a reason unless dir is a folder, and, when the process is root,
// owned by root and writable by nobody else: a module runs as root until its
// handler switches identity, so whoever can write the folder owns the host.
bool TarnModuleDirTrusted(const std::string& dir, std::string* reason);

// The "*.so" files of dir, sorted by name.
std::vector<std::string> TarnModuleDirList(const std::string& dir);

// dlopen with symbols bound now and kept local; null with the reason. As
// root, only a regular file owned by root and writable by nobody else (no
// link) is loaded.
void* TarnModuleOpen(const std::string& file, std::string* reason);
void* TarnModuleSymbol(void* handle, const char* name);
void TarnModuleClose(void* handle);

// The folder of the running executable, for finding files installed beside it.
std::string TarnExecutableDir();
