// Inside the platform: raising the file manager library's last error.
#pragma once

void DornLibSetErr(int error);

// Web-API numbers the library itself reports.
enum DornLibError {
  DORN_ERR_IDENTITY_REFUSED = 407,
};
