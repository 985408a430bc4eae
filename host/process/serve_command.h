#pragma once

// `tarn-webapi serve [--config FILE]`: the HTTP host. A single-threaded parent
// loads the modules, listens, and forks one process per connection; it never
// parses HTTP. SIGTERM (or SIGINT, SIGHUP) stops accepting, lets running
// requests finish and leaves background tasks running.
int ServeCommand(int argc, char** argv);
