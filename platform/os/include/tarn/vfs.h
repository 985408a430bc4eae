// The virtual file-system layer: shares backed by a remote mount
// ([vshare NAME] in tarn.conf), whose item names travel percent-encoded. Its calls
// (DornLibIsVFSSharePath, TARNVFS, DornLibVFSConvBack) are in
// tarn/os_contract.h.
#pragma once

#include "tarn/os_contract.h"
