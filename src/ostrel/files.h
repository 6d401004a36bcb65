// File and path helpers: folder and base names (slash and, where said, backslash separated),
// existence checks, folder creation and writing a file from a Reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/io.h"

namespace ostrel {

inline constexpr std::string_view PathSeparator = "/";

// The first command-line word, as the program was started ("" when unknown).
std::string ProgramPath();

// The folder part of the name (backslashes read as "/"), cleaned; "." without a folder.
std::string ExtractFilePath(std::string_view name);
// The last element: "." for an empty name, "/" for a name of separators only.
std::string PathBase(std::string_view name);
// PathBase without its extension (from its last ".").
std::string ExtractFileNameWithOutPathAndExt(std::string_view name);
// Both give the absolute folder of the first command-line word, "" when that fails.
std::string GetCurrentDirectory();
std::string GetExecuteFileDirectory();

// True when the path's status can be read; false without error when it does not exist.
Result<bool> PathExists(const std::string& path);
bool FileIsExists(const std::string& name);
// Creates the folder and its missing parents (0777 before the process mask); true when it
// exists afterwards.
bool ForceCreatePath(const std::string& path);
// Creates the folder of the file when it does not exist.
Error ForceCreateFilePath(const std::string& file_name);
// Creates or truncates the file (0666) and copies the reader into it in blocks of 1024
// bytes; returns the bytes written and the first error.
Result<std::int64_t> NewFileFromReader(const std::string& file_name, Reader& reader);

// Replaces the file whole with `body`, written to "<file>.tmp" (owner-only) and renamed over
// it, so that a reader finds the old file or the new one, never a part; nothing half-written
// stays.
Error ReplaceFile(const std::string& file, std::string_view body);

// Creates the folder and its missing parents, as the system reports it.
Error MkdirAll(const std::string& path, unsigned mode);
// The path in its shortest equivalent form: "a//b/./c/.." gives "a/b", "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace ostrel
