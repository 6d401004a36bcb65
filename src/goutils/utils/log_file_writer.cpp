// The per-type file writer: file names, opening with rotation, buffered writes and the size
// limit, all on the writer's workers, one batch of a type's records at a time.
#include "goutils/utils/log_file_writer.h"

#include "goutils/utils/files.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/print_stderr.h"

namespace goutils::utils {
namespace {

// How long a type's worker waits for more records before it lets go of the type.
constexpr std::chrono::milliseconds kDrainLinger{1};

// A log file in the working folder by its names: each the layout gives, with or without a
// type, and their rotations ("pexhost-<type>.log.1"). The layout's own texts hold no "%" (it
// starts a verb), so "%" can stand for any text.
void RegisterWorkingFolderLog(const LogRecordLayout& layout, const std::string& ext) {
  constexpr std::string_view kAny = "%";
  const std::string base = layout.Pattern(kAny);
  for (const std::string& name : {base + ext, base + "-%" + ext}) {
    ostrel::RegisterHostPath(name, ostrel::HostPathKind::kFile, kAny);
    ostrel::RegisterHostPath(name + ".%", ostrel::HostPathKind::kFile, kAny);
  }
}

}  // namespace

// One per log type. The queue hands the type's records to one worker at a time, so the
// file state is used by one thread at a time without a lock.
struct LoggerTypeFileWriter::TypeFileRec {
  TypeFileRec(LoggerTypeFileWriter& owner, LogTaskRunner& runner, std::string type)
      : typestr(std::move(type)),
        queue(runner, ostrel::Value(typestr), kTypeQueueLimit, kDrainLinger,
              [this, &owner](std::vector<LogRecordRef>& batch, std::int64_t dropped) {
                owner.WriteBatch(*this, batch, dropped);
              }) {}

  const std::string typestr;
  std::string lastfilename;
  ostrel::CacheFile file;
  std::int64_t curr_file_size = 0;
  std::string line;  // reused for every record
  LogBatchQueue<LogRecordRef> queue;
};

LoggerTypeFileWriter::LoggerTypeFileWriter(std::string_view pattern,
                                           std::unique_ptr<LogTaskRunner> runner)
    : task_worker_(std::move(runner)) {
  {
    ostrel::MutexLock lock(mu_);
    settings_ = std::make_shared<const Settings>();
  }
  ConfigFileFormat(pattern);
}

template <class F>
LoggerTypeFileWriter& LoggerTypeFileWriter::ChangeSettings(F&& change) {
  ostrel::MutexLock lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  next->layout = LogRecordLayout(next->format);
  next->name_layout = LogRecordLayout(next->filenamefmt);
  next->fixed_name.clear();
  if (!next->name_layout.PerRecord()) next->name_layout.Append(next->fixed_name, LogRecord(), true);
  settings_ = std::move(next);
  return *this;
}

std::shared_ptr<const LoggerTypeFileWriter::Settings> LoggerTypeFileWriter::CurrentSettings()
    const {
  ostrel::MutexLock lock(mu_);
  return settings_;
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
  return CurrentSettings()->cache_size;
}

std::string LoggerTypeFileWriter::GetWorkStatus() const {
  return task_worker_->StatusSimpleString();
}

std::int64_t LoggerTypeFileWriter::DroppedRecords() const {
  ostrel::MutexLock lock(mu_);
  std::int64_t n = dropped_.load();
  for (const auto& [type, typerec] : type_map_)
    n += typerec->queue.Dropped();
  return n;
}

std::shared_ptr<LoggerTypeFileWriter::TypeFileRec> LoggerTypeFileWriter::TypeRec(
    std::string_view type) {
  ostrel::MutexLock lock(mu_);
  if (closed_.load()) return nullptr;
  auto it = type_map_.find(type);
  if (it == type_map_.end()) {
    it = type_map_
             .emplace(std::string(type),
                      std::make_shared<TypeFileRec>(*this, *task_worker_, std::string(type)))
             .first;
  }
  return it->second;
}

void LoggerTypeFileWriter::LogWrite(const LogRecordRef& rec) {
  if (!rec || !filter_.Passes(rec->Level)) return;
  std::vector<LogRecordRef> run{rec};
  PushRun(rec->Typestr, run);
}

bool LoggerTypeFileWriter::LogWriteBatch(std::span<const LogRecordRef> recs) {
  std::vector<LogRecordRef> run;
  std::string_view type;
  for (const LogRecordRef& rec : recs) {
    if (!rec || !filter_.Passes(rec->Level)) continue;
    if (!run.empty() && rec->Typestr != type) PushRun(type, run);
    type = rec->Typestr;  // the record outlives the run
    run.push_back(rec);
  }
  if (!run.empty()) PushRun(type, run);
  return true;
}

void LoggerTypeFileWriter::PushRun(std::string_view type, std::vector<LogRecordRef>& run) {
  // A record that races Close finds its type's queue closed and is counted there.
  if (std::shared_ptr<TypeFileRec> typerec = TypeRec(type)) {
    typerec->queue.PushAll(std::make_move_iterator(run.begin()),
                           std::make_move_iterator(run.end()));
  } else {
    dropped_.fetch_add(static_cast<std::int64_t>(run.size()));
  }
  run.clear();
}

void LoggerTypeFileWriter::WriteBatch(TypeFileRec& typerec, const std::vector<LogRecordRef>& batch,
                                      std::int64_t dropped) {
  std::shared_ptr<const Settings> settings = CurrentSettings();
  if (dropped > 0) {
    OnTaskLogRec(typerec, *DroppedRecordsNotice(dropped, typerec.typestr, ostrel::Time::Now()),
                 *settings);
  }
  for (const LogRecordRef& rec : batch)
    OnTaskLogRec(typerec, *rec, *settings);
  // Without a buffer size of its own the file gets its records before the worker waits.
  if (settings->cache_size <= 0) {
    if (ostrel::Error err = typerec.file.Flush()) {
      ostrel::PrintStderr(
          ostrel::Sprintf("FileLogWriter(%s) flush err %s\n", settings->filenamefmt, err->Error()));
    }
  }
}

void LoggerTypeFileWriter::OnTaskLogRec(TypeFileRec& typerec, const LogRecord& rec,
                                        const Settings& settings) {
  if (ostrel::Error err = CheckFile(typerec, rec, settings)) {
    ostrel::PrintStderr(
        ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
    return;
  }
  typerec.line.clear();
  settings.layout.Append(typerec.line, rec);
  if (ostrel::Error err = typerec.file.Write(typerec.line)) {
    ostrel::PrintStderr(
        ostrel::Sprintf("FileLogWriter(%q): %s\n", settings.filenamefmt, err->Error()));
    return;
  }
  typerec.curr_file_size += static_cast<std::int64_t>(typerec.line.size());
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
  std::string formatted;
  if (settings.name_layout.PerRecord()) settings.name_layout.Append(formatted, rec, true);
  const std::string& name = settings.name_layout.PerRecord() ? formatted : settings.fixed_name;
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
    full += EscapeLogFileText(typerec.typestr);
  }
  full += settings.fileext;
  if (ostrel::Error err = CheckRotateFile(full)) return err;
  if (ostrel::Error err = ForceCreateFilePath(full)) return err;
  // The host's: its folder rather than each file, as rotation makes names without end; in the
  // working folder, whose other folders plug-ins may serve, every name the layout gives.
  if (const std::string folder = ostrel::ExtractFilePath(full); folder == ".") {
    RegisterWorkingFolderLog(settings.name_layout, settings.fileext);
  } else {
    ostrel::RegisterHostPath(folder, ostrel::HostPathKind::kFolder);
  }
  if (ostrel::Error err = typerec.file.Open(full, settings.cache_size)) return err;
  typerec.lastfilename = name;
  return nullptr;
}

void LoggerTypeFileWriter::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<TypeFileRec>> types;
  {
    ostrel::MutexLock lock(mu_);
    for (auto& [type, typerec] : type_map_)
      types.push_back(typerec);
  }
  for (const auto& typerec : types)
    typerec->queue.Close();
  task_worker_->Stop();
  std::int64_t dropped = 0;
  for (const auto& typerec : types) {
    if (ostrel::Error err = typerec->file.Close()) ostrel::PrintStderr(err->Error() + "\n");
    dropped += typerec->queue.Dropped();
  }
  ostrel::MutexLock lock(mu_);
  dropped_.fetch_add(dropped);
  type_map_.clear();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern) {
  return std::make_shared<LoggerTypeFileWriter>(pattern);
}

}  // namespace goutils::utils
