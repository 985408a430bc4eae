#pragma once

// `tarn-webapi search-index`: indexes the files below a folder into a new
// search database of a user and records the matching search task in that
// user's task store; prints the task's id. Exit status 0 on success, 1 on
// failure, 2 for a usage error.
int SearchIndexCommand(int argc, char** argv);
