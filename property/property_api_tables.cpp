// The property module's two exported tables (ondel/module_tables.h says what
// the host sees of a module). Everything else is file-local.
#include "ondel/module_tables.h"
#include "ondel/param_checks.h"
#include "ondel/property_acl_owner_handler.h"
#include "ondel/property_compress_size_handler.h"
#include "ondel/property_handler.h"
#include "ondel/property_mtime_handler.h"

namespace {

// "set", "status" and "stop" share one entry; the handler tells them apart
// by the request's method name.
void PropertyEntry(TARN::APIRequest* request, TARN::APIResponse* response) {
  Ondel::ServeRequest<Ondel::OndelPropertyHandler>(request, response);
}

void MtimeEntry(TARN::APIRequest* request, TARN::APIResponse* response) {
  Ondel::ServeRequest<Ondel::OndelPropertyMtimeHandler>(request, response);
}

void ACLOwnerEntry(TARN::APIRequest* request, TARN::APIResponse* response) {
  Ondel::ServeRequest<Ondel::OndelPropertyACLOwnerHandler>(request, response);
}

void CompressSizeEntry(TARN::APIRequest* request, TARN::APIResponse* response) {
  Ondel::ServeRequest<Ondel::OndelPropertyCompressSizeHandler>(request, response);
}

}  // namespace

extern "C" {

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.Property", 1, "set", PropertyEntry},
    {"TARN.Ondel.Property", 1, "status", PropertyEntry},
    {"TARN.Ondel.Property", 1, "stop", PropertyEntry},
    {"TARN.Ondel.Property.Mtime", 1, "get", MtimeEntry},
    {"TARN.Ondel.Property.ACLOwner", 1, "get", ACLOwnerEntry},
    {"TARN.Ondel.Property.CompressSize", 1, "get", CompressSizeEntry},
    {nullptr, 0, nullptr, nullptr},
};

// Not in the order of gTable: "status" comes first.
const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.Property", 1, "status", Ondel::CheckPropertyStatus, 0, 0},
    {"TARN.Ondel.Property", 1, "set", Ondel::CheckPropertySet, 0, 0},
    {"TARN.Ondel.Property", 1, "stop", Ondel::CheckPropertyStop, 0, 0},
    {"TARN.Ondel.Property.Mtime", 1, "get", Ondel::CheckMtimeGet, 0, 0},
    {"TARN.Ondel.Property.ACLOwner", 1, "get", Ondel::CheckACLOwnerGet, 0, 0},
    {"TARN.Ondel.Property.CompressSize", 1, "get", Ondel::CheckCompressSizeGet, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};
}
