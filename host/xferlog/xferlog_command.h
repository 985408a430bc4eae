#pragma once

// `tarn-webapi xferlog`: the transfer-log receiver in the foreground, until
// SIGTERM or SIGINT. Exit status 0 after a stop, 1 when it cannot start.
int XferLogCommand(int argc, char** argv);
