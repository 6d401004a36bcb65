// The per-type file writer: file names, opening with rotation, buffered writes and the size
// limit, all on the writer's workers.
#include "goutils/utils/log_file_writer.h"

#include "goutils/utils/files.h"
#include "ostrel/format.h"
#include "ostrel/print_stderr.h"

namespace goutils::utils {

LoggerTypeFileWriter::LoggerTypeFileWriter(std::string_view pattern,
                                           std::unique_ptr<LogTaskRunner> runner)
    : task_worker_(std::move(runner)), settings_(std::make_shared<const Settings>()) {
  ConfigFileFormat(pattern);
}

template <class F>
LoggerTypeFileWriter& LoggerTypeFileWriter::ChangeSettings(F&& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  settings_ = std::move(next);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileFormat(std::string_view pattern) {
  std::string base = DeleteFileNameExt(pattern);
  std::string ext(pattern.substr(base.size()));
  return ChangeSettings([&](Settings& s) {
    s.filenamefmt = std::move(base);
    s.fileext = std::move(ext);
  });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetMsgFormat(std::string_view format) {
  return ChangeSettings([&](Settings& s) { s.format = format; });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetLvlFilter(LogLevel level, LogOp op) {
  filter_.Set(level, op);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxFileSize(std::int64_t bytes) {
  return ChangeSettings([&](Settings& s) { s.max_file_size = bytes; });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileCacheSize(std::int64_t bytes) {
  return ChangeSettings([&](Settings& s) { s.cache_size = bytes; });
}

std::int64_t LoggerTypeFileWriter::GetCacheSize() const {
  std::lock_guard lock(mu_);
  return settings_->cache_size;
}

std::string LoggerTypeFileWriter::GetWorkStatus() const {
  return task_worker_->StatusSimpleString();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordRef& rec) {
  if (!rec || closed_.load() || !filter_.Passes(rec->Level)) return;
  std::shared_ptr<TypeFileRec> typerec;
  std::shared_ptr<const Settings> settings;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
    auto it = type_map_.find(std::string_view(rec->Typestr));
    if (it == type_map_.end()) {
      auto fresh = std::make_shared<TypeFileRec>();
      fresh->typestr = rec->Typestr;
      it = type_map_.emplace(rec->Typestr, std::move(fresh)).first;
    }
    typerec = it->second;
  }
  // A record the workers refuse is lost.
  (void)PostCounted(*task_worker_, ostrel::Value(rec->Typestr), pending_,
                    [this, typerec = std::move(typerec), settings = std::move(settings), rec] {
                      OnTaskLogRec(*typerec, *rec, *settings);
                    });
}

void LoggerTypeFileWriter::OnTaskLogRec(TypeFileRec& typerec, const LogRecord& rec,
                                        const Settings& settings) {
  if (ostrel::Error err = CheckFile(typerec, rec, settings)) {
    ostrel::PrintStderr(
        ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
    return;
  }
  typerec.line.clear();
  AppendLogRecord(typerec.line, settings.format, rec);
  if (ostrel::Error err = typerec.file.Write(typerec.line)) {
    ostrel::PrintStderr(
        ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
    return;
  }
  typerec.curr_file_size += static_cast<std::int64_t>(typerec.line.size());
  if (settings.cache_size <= 0) {
    if (ostrel::Error err = typerec.file.Flush()) {
      ostrel::PrintStderr(
          ostrel::Sprintf("FileLogWriter(%s) flush err %s\n", settings.filenamefmt, err->Error()));
    }
  }
  if (settings.max_file_size > 0 && typerec.curr_file_size >= settings.max_file_size) {
    if (ostrel::Error err = typerec.file.Close()) {
      ostrel::PrintStderr(
          ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
    }
    typerec.curr_file_size = 0;
    typerec.lastfilename.clear();
  }
}

ostrel::Error LoggerTypeFileWriter::CheckFile(TypeFileRec& typerec, const LogRecord& rec,
                                              const Settings& settings) {
  std::string name;
  AppendLogRecord(name, settings.filenamefmt, rec, true);
  if (typerec.file.IsOpen() && name == typerec.lastfilename) return nullptr;
  if (ostrel::Error err = typerec.file.Close()) {
    ostrel::PrintStderr(
        ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
  }
  typerec.lastfilename.clear();
  typerec.curr_file_size = 0;
  if (name.empty()) return ostrel::NewError("the file name is empty");
  std::string full = name;
  if (!typerec.typestr.empty()) {
    // The type is a plug-in id: it must not lead the file out of the log folder.
    full += '-';
    full += SanitizeLogFileText(typerec.typestr);
  }
  full += settings.fileext;
  if (ostrel::Error err = CheckRotateFile(full)) return err;
  if (ostrel::Error err = ForceCreateFilePath(full)) return err;
  if (ostrel::Error err = typerec.file.Open(full, settings.cache_size)) return err;
  typerec.lastfilename = std::move(name);
  return nullptr;
}

void LoggerTypeFileWriter::Close() {
  closed_.store(true);
  pending_.Wait();
  task_worker_->Stop();
  std::lock_guard lock(mu_);
  for (auto& [type, typerec] : type_map_) {
    if (ostrel::Error err = typerec->file.Close()) ostrel::PrintStderr(err->Error() + "\n");
  }
  type_map_.clear();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern) {
  return std::make_shared<LoggerTypeFileWriter>(pattern);
}

}  // namespace goutils::utils
