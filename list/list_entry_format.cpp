/*
 * Turns mode bits and folder-read types into the words and permission texts of a reply, with no
 * state and no system calls.
 */
#include "ondel/list_entry_format.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

namespace Ondel {

const char* EntryTypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

const char* EntryTypeOfDirentType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return "file";
    case DT_DIR:
      return "folder";
    case DT_LNK:
      return "link";
    default:
      return "other";
  }
}

std::string OctalMode(mode_t mode) {
  char text[8];
  // The mask drops the file-type bits and leaves at most four octal digits, so the buffer has
  // room: 0100644 gives "0644".
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string SymbolicMode(mode_t mode) {
  // Per class: its read, write and execute bits and the special bit that
  // shares the execute letter.
  struct Class {
    mode_t read, write, execute, special;
    char specialLetter;
  };
  static const Class kClasses[] = {
      {S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's'},
      {S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's'},
      {S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't'},
  };
  std::string text;
  for (const Class& c : kClasses) {
    text += (mode & c.read) != 0 ? 'r' : '-';
    text += (mode & c.write) != 0 ? 'w' : '-';
    const bool execute = (mode & c.execute) != 0;
    // The special bit takes the place of the execute letter, and its case keeps the execute bit
    // visible: 04711 gives "rws--x--x", 04644 gives "rwSr--r--".
    if ((mode & c.special) != 0) {
      text += execute ? c.specialLetter : static_cast<char>(c.specialLetter - 'a' + 'A');
    } else {
      text += execute ? 'x' : '-';
    }
  }
  return text;
}

}  // namespace Ondel
