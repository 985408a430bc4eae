// What `serve` tells the service manager that started it (systemd's notify
// protocol), and the signals it acts on as a service.
#pragma once

// Sends state ("READY=1", "RELOADING=1\nMONOTONIC_USEC=...", "STOPPING=1")
// as one datagram to the socket $NOTIFY_SOCKET names: a path, or an
// abstract name written with a leading '@'. False when the variable is
// unset (not started by a service manager) or the datagram cannot be sent.
bool TarnServiceNotify(const char* state);

// "RELOADING=1" with the monotonic time the reload began, as the protocol
// asks of a reload.
bool TarnServiceNotifyReloading();

// The stop and reload signals read from a descriptor of
// TarnSignalEventsOpen (supervise.h): SIGTERM and SIGINT stop, SIGHUP
// reloads.
struct TarnServiceSignals {
  bool stop = false;
  bool reload = false;
};
TarnServiceSignals TarnServiceSignalsRead(int fd);
