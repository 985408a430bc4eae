#pragma once

// `systemctl reload` (SIGHUP to `serve`): the configuration file is read
// again, and the acceptors are replaced by new ones forked after it, so that
// every connection accepted from then on follows it. The replaced acceptors
// stop accepting, finish the requests they hold and end, as on a stop;
// background tasks run on whatever happens.

#include <string>
#include <vector>

// Reads tarn.conf again (shares and every setting a request reads from the
// file). False with the reason when it cannot be read: nothing changes.
bool ReloadHostConfig(std::string* reason);

// The acceptors a reload replaced, until they have ended. A further reload
// waits for them: the columns of the address table they still count in are
// the ones its acceptors would take.
class ReloadDrain {
 public:
  ReloadDrain() = default;
  ~ReloadDrain();
  ReloadDrain(const ReloadDrain&) = delete;
  ReloadDrain& operator=(const ReloadDrain&) = delete;

  void Requested() { pending_ = true; }
  // True once for a requested reload that may start now.
  bool Due();
  // Takes over the process descriptor of an acceptor that was told to stop.
  void Drain(int handle, int column);
  // The columns of the replaced acceptors that have ended since last asked.
  std::vector<int> Drained();
  bool Draining() const { return !draining_.empty(); }
  // How long the supervisor may wait: they are looked at a few times a
  // second while they run (the supervisor's wait has no room for them).
  int WaitMs(int waitMs) const;

 private:
  struct Replaced {
    int handle;
    int column;
  };
  bool pending_ = false;
  std::vector<Replaced> draining_;
};
