// Inside the platform: an SQLite VFS that makes the shared-memory (-shm)
// file of a WAL database take real blocks before SQLite maps a region of it.
//
// SQLite grows the -shm file by writing one byte per memory page and then
// maps it. On a file system whose blocks are smaller than a page (ext4 with
// 1 KiB blocks) that leaves holes, and on a full disk the first touch of a
// hole kills the process with SIGBUS. Filling the region with fallocate
// first turns a full disk into an ordinary I/O error.
#pragma once

// The VFS's name for sqlite3_open_v2; registered on the first call.
const char* TarnSqliteShmRoomVfs();

// Closes the descriptors the VFS keeps for the -shm files. Only safe once
// every connection of the process is closed: closing any descriptor of a
// file drops all of the process's POSIX locks on it.
void TarnSqliteShmRoomForget();
