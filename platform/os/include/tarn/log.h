// The one way the module and the platform write log lines.
#pragma once

#include <syslog.h>

// Formats like printf, with %m for the text of errno at the call, and writes
// one line to the system log. Control characters, "\" and bytes that are not
// part of valid UTF-8 in the formatted text are written as \xNN, so input can
// never forge or split a line, a line is always valid UTF-8, and a name that
// holds "\x0a" reads differently from one that holds a newline.
//
// Tests capture the lines: when the environment names a file in TARN_LOG_FILE,
// each line is appended there instead of to the system log.
void TarnLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For a thread with a table of descriptors of its own (unshare(CLONE_FILES)):
// its lines are kept in memory, not written, until TarnLogWriteKept() runs
// on a thread of the process's own table. The system log's socket is one
// descriptor of the process, which the C library opens again when a send
// fails: opened by such a thread, it would exist for that thread alone.
void TarnLogKeepInThisThread(void);
// Writes the lines kept so far, oldest first.
void TarnLogWriteKept(void);
