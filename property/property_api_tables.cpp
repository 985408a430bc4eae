// The module's whole boundary towards the host: two exported tables and the
// two functions that return them. Everything else is file-local.
#include "ondel/param_checks.h"
#include "ondel/property_acl_owner_handler.h"
#include "ondel/property_compress_size_handler.h"
#include "ondel/property_handler.h"
#include "ondel/property_mtime_handler.h"
#include "tarn/api_table.h"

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

TARN_EXPORT extern const TarnAPIEntry gTable[];
TARN_EXPORT extern const TarnAPICheckEntry gCheckTable[];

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

TARN_EXPORT const TarnAPIEntry* GetAPITable(void) { return gTable; }
TARN_EXPORT const TarnAPICheckEntry* GetAPICheckTable(void) { return gCheckTable; }
}
