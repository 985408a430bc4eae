// Change notification: tells a listener (a search indexer, a thumbnailer)
// that a path changed. With no "notify_socket" in tarn.conf it costs one
// branch; with one, each call is one datagram sent without waiting, dropped
// when the listener is slow or gone, so a walk is never held up.
#pragma once

#include "tarn/os_contract.h"

// Opens the listener's socket now, on the calling thread, if it is not
// open: before threads with tables of descriptors of their own start,
// which must find it open (one they opened would be theirs alone).
void TarnNotifyOpenNow(void);
