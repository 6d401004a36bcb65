// Reading "log.xml" with pugixml into writers, and the application logger's creation.
#include "goutils/proj/log_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <pugixml.hpp>

#include "goutils/utils/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "ostrel/numconv.h"
#include "ostrel/print_stderr.h"

namespace goutils::proj {
namespace {

constexpr std::string_view kXmlDefaultFormat = "[%d %t] [%L] %M (%s)\r\n";
constexpr int kAppLoggerQueue = 1024;

// The property value without blanks, carriage returns and line feeds at either end.
std::string_view TrimPropertyValue(std::string_view v) {
  constexpr std::string_view kCut = " \r\n";
  std::size_t first = v.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(kCut) - first + 1);
}

// The character data directly inside the element, as it stands.
std::string XmlElementText(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// The text of the last child element of that name (later elements replace earlier ones).
std::string XmlChildText(const pugi::xml_node& node, const char* name) {
  std::string text;
  for (const pugi::xml_node& child : node.children(name))
    text = XmlElementText(child);
  return text;
}

ostrel::Result<std::string> ReadLogConfigFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{},
            ostrel::Errorf("LoadConfiguration: Error: Could not open %q for reading: %s\n",
                           fileName, ostrel::PathError("open", fileName, errno)->Error())};
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {{},
              ostrel::Errorf("LoadConfiguration: Error: Could not read %q: %s\n", fileName,
                             ostrel::PathError("read", fileName, err)->Error())};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), nullptr};
}

ostrel::Result<XmlLoggerConfig> ParseLogConfig(const std::string& fileName,
                                               const std::string& data) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return {{},
            ostrel::Errorf("LoadConfiguration: Error: Could not parse XML configuration in %q: "
                           "%s at offset %d\n",
                           fileName, parsed.description(), parsed.offset)};
  }
  XmlLoggerConfig config;
  for (const pugi::xml_node& node : doc.document_element().children("filter")) {
    XmlFilter filter;
    filter.Enabled = node.attribute("enabled").value();
    filter.Tag = XmlChildText(node, "tag");
    filter.Level = XmlChildText(node, "level");
    filter.LevelOp = XmlChildText(node, "levelmatch");
    filter.Type = XmlChildText(node, "type");
    for (const pugi::xml_node& prop : node.children("property"))
      filter.Property.push_back({prop.attribute("name").value(), XmlElementText(prop)});
    config.Filter.push_back(std::move(filter));
  }
  return {std::move(config), nullptr};
}

utils::LogOp XmlLevelOp(std::string_view text) {
  if (text == "EQ") return 1;
  if (text == "LT") return 3;
  return 2;
}

std::optional<utils::LogLevel> XmlLevel(std::string_view text) {
  if (text == "FINEST") return 0;
  if (text == "FINE") return 1;
  if (text == "DEBUG") return 2;
  if (text == "TRACE") return 3;
  if (text == "INFO") return 4;
  if (text == "WARNING") return 5;
  if (text == "ERROR" || text == "CRITICAL") return 6;
  return std::nullopt;
}

std::int64_t LogConfigSaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

std::int64_t strToNumSuffix(std::string_view text, std::int64_t base) {
  std::int64_t mul = 1;
  if (text.size() >= 2) {
    const char last = text.back();
    bool suffix = true;
    if (last == 'K' || last == 'k') {
      mul = base;
    } else if (last == 'M' || last == 'm') {
      mul = LogConfigSaturatingMul(base, base);
    } else if (last == 'G' || last == 'g') {
      mul = LogConfigSaturatingMul(LogConfigSaturatingMul(base, base), base);
    } else {
      suffix = false;
    }
    if (suffix) text.remove_suffix(1);
  }
  return LogConfigSaturatingMul(ostrel::ParseInt64(text).value_or(0), mul);
}

std::shared_ptr<utils::LoggerConsoleWriter> xmlToConsoleLogWriter(
    std::string_view fileName, const std::vector<XmlProperty>& props, bool create) {
  std::string format(kXmlDefaultFormat);
  for (const XmlProperty& prop : props) {
    if (prop.Name == "format") {
      format = std::string(TrimPropertyValue(prop.Value)) + "\r\n";
    } else {
      ostrel::PrintStderr(ostrel::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n",
          prop.Name, fileName));
    }
  }
  if (!create) return nullptr;
  auto writer = utils::NewLoggerConsoleWriter();
  writer->SetMsgFormat(format);
  return writer;
}

std::shared_ptr<utils::LoggerTypeFileWriter> xmlToFileLogWriter(
    std::string_view fileName, const std::vector<XmlProperty>& props, bool create) {
  std::string file;
  std::string format(kXmlDefaultFormat);
  std::int64_t maxsize = 0;
  std::int64_t cachesize = 0;
  for (const XmlProperty& prop : props) {
    std::string_view value = TrimPropertyValue(prop.Value);
    if (prop.Name == "filename") {
      file = value;
    } else if (prop.Name == "format") {
      format = std::string(value) + "\r\n";
    } else if (prop.Name == "maxsize") {
      maxsize = strToNumSuffix(value, 1024);
    } else if (prop.Name == "cachesize") {
      cachesize = strToNumSuffix(value, 1024);
    } else {
      ostrel::PrintStderr(ostrel::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n", prop.Name,
          fileName));
    }
  }
  if (file.empty()) {
    ostrel::PrintStderr(ostrel::Sprintf(
        "LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n",
        "filename", fileName));
    return nullptr;
  }
  if (!create) return nullptr;
  auto writer = utils::NewLoggerTypeFileWriter(file);
  writer->SetMsgFormat(format).ConfigMaxFileSize(maxsize).ConfigFileCacheSize(cachesize);
  return writer;
}

ostrel::Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger,
                                             const std::string& fileName) {
  auto [data, read_err] = ReadLogConfigFile(fileName);
  if (read_err) return read_err;
  auto [config, parse_err] = ParseLogConfig(fileName, data);
  if (parse_err) return parse_err;

  for (const XmlFilter& filter : config.Filter) {
    if (filter.Enabled == "false") continue;
    const utils::LogOp op = XmlLevelOp(filter.LevelOp);
    std::optional<utils::LogLevel> level = XmlLevel(filter.Level);
    if (!level) {
      ostrel::PrintStderr(ostrel::Sprintf(
          "LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: "
          "%s\n",
          "level", fileName, filter.Level));
      level = utils::kLogInfo;
    }
    if (filter.Type == "file") {
      if (auto writer = xmlToFileLogWriter(fileName, filter.Property, true)) {
        logger.AddWriter(writer);
        writer->SetLvlFilter(*level, op);
      }
    } else if (filter.Type == "console") {
      if (auto writer = xmlToConsoleLogWriter(fileName, filter.Property, true)) {
        logger.AddWriter(writer);
        writer->SetLvlFilter(*level, op);
      }
    } else {
      ostrel::PrintStderr(ostrel::Sprintf(
          "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter "
          "type \"%s\"\n",
          fileName, filter.Type));
    }
  }
  return nullptr;
}

std::shared_ptr<utils::SafeLogger> CreateAppLogger(const std::string& start_dir) {
  std::string config = start_dir + "/log.xml";
  if (!utils::FileIsExists(config)) config = "log.xml";
  ostrel::RegisterHostPath(config);
  auto logger = utils::NewSafeLogger(kAppLoggerQueue);
  utils::SetLogger(logger);
  if (utils::FileIsExists(config)) {
    // The logger then runs without writers; say why.
    if (ostrel::Error err = SafeLoggerLoadXmlConfiguration(*logger, config)) {
      ostrel::PrintStderr(err->Error());
    }
    return logger;
  }
  auto console = utils::NewLoggerConsoleWriter();
  console->SetMsgFormat("[%D %T] [%L] %M (%s)\r\n").SetLvlFilter(0, 0);
  logger->AddWriter(console);
  return logger;
}

}  // namespace goutils::proj
