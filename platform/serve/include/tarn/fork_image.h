// The address space of a process that forks once per request, shaped so that
// each fork copies less.
//
// fork() copies every area of the parent, and an area with private pages
// costs several times one without: the kernel copies its page tables and
// links it into the child's reverse mapping. A loaded library has up to three
// such areas: its relocated read-only data (written once by the loader, then
// protected), its data, and the zero-filled memory after it. Once everything
// is loaded, the first becomes a read-only view of one sealed shared memory
// file (the same bytes, which nobody can write again, and no page tables to
// copy), the other two become one private area, and private pages holding
// only zeros are given back (the next touch maps zeros again).
#pragma once

struct TarnForkImageReport {
  int relroShared = 0;       // relocated read-only areas now shared and sealed
  int dataMerged = 0;        // data areas joined with the zero-filled memory after them
  int zeroPagesDropped = 0;  // private pages of zeros given back
};

// Call it once everything the process will fork with is loaded, and while it
// runs one thread only: for an instant each area it joins exists twice, and a
// write to the old copy then would be lost. Every change keeps the contents of
// memory; a step that cannot be taken is skipped. False (errno set) when
// /proc/self could not be read: then nothing was changed.
bool TarnShapeForForking(TarnForkImageReport* report);
