#pragma once

// `tarn-webapi login-address [--config FILE]`: a new one-time login address
// for a single-user host that runs with this configuration (after a logout
// or an idle timeout the address it printed at start has been used). Only
// the host's own user, or root, may make one. Exit status 0 with the
// address on stdout, 1 when none can be made (said on stderr), 2 for a
// usage error.
int LoginAddressCommand(int argc, char** argv);
