// Internal to the platform: the no-ACL class of the file-system table, for
// the ACL calls.
#pragma once

bool TarnFSTypeHasNoACL(int type);
