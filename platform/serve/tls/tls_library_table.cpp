// The one export of libtarntls.so: the table that `serve` finds with dlsym.
#include <ctime>

#include "tarn/tls.h"
#include "tls_certificate.h"
#include "tls_key_process.h"
#include "tls_server.h"

namespace {

// Keeps the ticket keys and the server together for as long as the host lives; connections are
// built on its server_.
class GnutlsHost : public TarnTlsHost {
 public:
  TarnTlsConnection* NewConnection(int fd) const override { return new TarnTlsServerConnection(server_, fd); }

  // The ticket keys come first because the key process and the server are both given the same
  // ones. A negative keeper means that the key process did not start.
  bool Start(const TarnTlsKeyPlan& plan, std::string* reason) {
    if (!tickets_.Create()) {
      *reason = "cannot make a session-ticket key";
      return false;
    }
    keeper = TarnTlsStartKeyProcess(plan, &tickets_, reason);
    if (keeper < 0) return false;
    return TarnTlsReadCertificate(plan.certificatePath, static_cast<long long>(time(nullptr)), &certificate,
                                  reason) &&
           server_.Load(plan.certificatePath, plan.socketPath, &tickets_, reason);
  }

 private:
  TarnTlsTicketKeys tickets_;
  TarnTlsServer server_;
};

// On failure the half-started host is deleted and null returned, with the cause in reason.
TarnTlsHost* Start(const TarnTlsKeyPlan& plan, std::string* reason) {
  auto* host = new GnutlsHost;
  if (host->Start(plan, reason)) return host;
  delete host;
  return nullptr;
}

const TarnTlsLibrary kTable = {TarnTlsReadCertificate, Start, TarnTlsPeekFirstBytes};

}  // namespace

// C linkage keeps the name unmangled, as the dlsym lookup needs.
extern "C" __attribute__((visibility("default"))) const TarnTlsLibrary* TarnTlsLibraryTable() { return &kTable; }
