// Inside the platform: the configuration loader pins the shares' roots.
#pragma once

class TarnIni;

// Resolves the path of every share of ini once, as the loader reads the
// file, and keeps the real root with its device and inode for TarnShareList:
// a link on the way that changes later cannot move a share. Logs a warning
// for a root that cannot be resolved (the share is left out), that is or
// passes through a link, or that lies below a folder users other than root
// can write.
void TarnSharePinRoots(const TarnIni& ini);
