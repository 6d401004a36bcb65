// The host's own secret files (console password, variable and data-source files, declaration
// files, database files) that no plug-in serving or storing files may read or write.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Registers a file by path (made absolute against the working folder now). The file need not
// exist yet: one made there later is secret too.
void AddSecretFile(std::string_view path);
// Registers every file of `dir` whose name starts with `prefix` and ends with `suffix`, or
// with `suffix` followed by "-wal", "-journal" or "-shm" (the companions of a database).
void AddSecretFilePattern(std::string_view dir, std::string_view prefix, std::string_view suffix);

// Whether an open file (any kind of descriptor, O_PATH included) is one of them: the same
// device and inode as a registered file, or a registered name in its real folder. Compared
// after opening, so a link or another name for the file does not pass.
bool IsSecretFile(int fd);
// Whether the entry `name` of the open folder `dirfd` is, or would be, a secret file.
bool IsSecretEntry(int dirfd, std::string_view name);

}  // namespace ostrel
