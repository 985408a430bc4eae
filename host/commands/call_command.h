#pragma once

// `tarn-webapi call`: one request, run locally, its reply envelope printed as
// one JSON line. Exit status 0 for a success reply, 1 for an error reply, 2
// for a usage error.
int CallCommand(int argc, char** argv);
