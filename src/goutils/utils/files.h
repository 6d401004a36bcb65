// File helpers of the application utilities: the base library's path and file functions,
// rotation of numbered copies, copies, sizes, name editing, line reading and MD5 of files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/error.h"
#include "ostrel/files.h"
#include "ostrel/io.h"

namespace goutils::utils {

using ostrel::ExtractFileNameWithOutPathAndExt;
using ostrel::ExtractFilePath;
using ostrel::FileIsExists;
using ostrel::ForceCreateFilePath;
using ostrel::ForceCreatePath;
using ostrel::GetCurrentDirectory;
using ostrel::GetExecuteFileDirectory;
using ostrel::NewFileFromReader;
using ostrel::PathBase;
using ostrel::PathExists;

// Makes room for a new file of that name: name.99 becomes name.100 (replacing it), ...,
// name.1 becomes name.2, and the file itself becomes name.1.
ostrel::Error CheckRotateFile(const std::string& file_name);
// Copies the source into the destination (created 0666 or truncated); the bytes copied.
ostrel::Result<std::int64_t> CopyFile(const std::string& source, const std::string& destination);
ostrel::Result<std::int64_t> FileSize(const std::string& file_name);
// "1.00 KB ", "2.50 MB ", ... (a blank after the unit), or "%d B" up to one KB.
std::string HumanFilesizeU(std::uint64_t size);
// The same for a signed count; a negative count stays in bytes ("-5 B").
std::string HumanFilesize(std::int64_t size);
// The name without the extension of its last element ("/" separated).
std::string DeleteFileNameExt(std::string_view file_name);
// (folder with its trailing separator, name); backslash names keep their backslashes.
std::pair<std::string, std::string> Split2PathAndFileName(std::string_view file_name);
// folder + prefix + name without extension + suffix + extension.
std::string FileNameAddfix(std::string_view file_name, std::string_view prefix,
                           std::string_view suffix);
// The name itself when no such file exists, else the first free "folder/base.N.ext".
std::string NewFileNameIfExistsThenIncSN(const std::string& file_name);
// The same with what counts as taken told by `exists` (a name that leads nowhere, such as a
// dangling link, may still be taken).
std::string NewFileNameIfExistsThenIncSN(const std::string& file_name,
                                         const std::function<bool(const std::string&)>& exists);

// Called with each line's index and bytes (valid during the call) without its line end;
// false stops the reading.
using LineFunc = std::function<bool(std::int64_t index, std::string_view line)>;
// Lines longer than 4096 bytes arrive in pieces, each as a line of its own. Returns the
// lines handed over (the index of the line refused) and the read error, if any.
ostrel::Result<std::int64_t> ReadPerLine(ostrel::Reader& reader, const LineFunc& fn);
// The same with long lines joined; an unfinished long line is handed over once more at the
// end of the input.
ostrel::Result<std::int64_t> ReadPerLineEx(ostrel::Reader& reader, const LineFunc& fn);

// 32 lower-case hexadecimal digits, or the text of the error when the file cannot be read.
std::string MD5SumFile(const std::string& file_name);

}  // namespace goutils::utils
