// Inside the platform: raising the file manager library's last error.
#pragma once

void TarnLibraryErrorSet(int error);

// Web-API numbers the library itself reports.
enum TarnLibraryError {
  TARN_LIBRARY_ERR_IDENTITY_REFUSED = 407,
};
