// The XML logging configuration ("log.xml"): console and file writers with their level
// filters, attached to a SafeLogger; CreateAppLogger builds the application logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/app_hooks.h"
#include "goutils/utils/log_console_writer.h"
#include "goutils/utils/log_file_writer.h"
#include "goutils/utils/safe_logger.h"
#include "ostrel/error.h"

namespace goutils::proj {

struct XmlProperty {
  std::string Name;   // attribute "name"
  std::string Value;  // the element's text
};

struct XmlFilter {
  std::string Enabled;  // attribute "enabled"
  std::string Tag;      // read, not used
  std::string Level;    // "FINEST" ... "CRITICAL"
  std::string LevelOp;  // "levelmatch": "EQ", "LT", else at least
  std::string Type;     // "file" or "console"
  std::vector<XmlProperty> Property;
};

struct XmlLoggerConfig {
  std::vector<XmlFilter> Filter;
};

// Reads the file and attaches one writer per usable filter. Errors reading or parsing the
// file are returned (their text ends with a line feed) and attach nothing; problems of
// single filters are printed to standard error and skip or correct that filter.
ostrel::Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger,
                                             const std::string& fileName);

// The writers of one filter; none when a required property is missing. Unknown properties
// are reported and ignored.
std::shared_ptr<utils::LoggerConsoleWriter> xmlToConsoleLogWriter(
    std::string_view fileName, const std::vector<XmlProperty>& props, bool create);
std::shared_ptr<utils::LoggerTypeFileWriter> xmlToFileLogWriter(
    std::string_view fileName, const std::vector<XmlProperty>& props, bool create);

// "10M" with base 1024 is 10485760: a last letter K, M or G (either case) multiplies by the
// base, its square or its cube. A text that is not a decimal number counts as 0.
std::int64_t strToNumSuffix(std::string_view text, std::int64_t base);

// Makes the application logger (1024 queued records at most), installs it as GlobalLogger
// and returns it: with the writers of "log.xml" in start_dir, else of "log.xml" in the
// working directory, else with one console writer for every level.
std::shared_ptr<utils::SafeLogger> CreateAppLogger(
    const std::string& start_dir = utils::StartDir());

}  // namespace goutils::proj
