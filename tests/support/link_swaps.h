// What a racer does to a walk under way: swaps entries for links that leave
// the share and puts them back, so that the walk meets each name now as the
// entry, now as a link out.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace tarntest {

// One round on folder d: its file f becomes a link to outside/o1, then d
// itself a link to outside; both are put back.
inline void SwapInLinksOut(const std::string& d, const std::string& outside) {
  rename((d + "/f").c_str(), (d + "/f.away").c_str());
  symlink((outside + "/o1").c_str(), (d + "/f").c_str());
  rename(d.c_str(), (d + ".away").c_str());
  symlink(outside.c_str(), d.c_str());
  unlink(d.c_str());
  rename((d + ".away").c_str(), d.c_str());
  unlink((d + "/f").c_str());
  rename((d + "/f.away").c_str(), (d + "/f").c_str());
}

}  // namespace tarntest
