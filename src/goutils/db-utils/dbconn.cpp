// The connection object: hooks around every query and statement, transactions, close.
// The plain and transaction functions are switched at begin, commit and rollback.
#include "goutils/db-utils/dbconn.h"

#include "goutils/utils/block_counter.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/timeutil.h"

namespace goutils::dbutils {
namespace {

struct Limiter {
  ostrel::Mutex mu;
  std::shared_ptr<goutils::utils::BlockCounter> counter PEX_GUARDED_BY(mu);
};

Limiter& TheLimiter() {
  static auto* l = new Limiter;  // lives for the whole process
  return *l;
}

std::shared_ptr<goutils::utils::BlockCounter> CurrentLimiter() {
  Limiter& l = TheLimiter();
  ostrel::MutexLock lock(l.mu);
  return l.counter;
}

}  // namespace

void SetDBConnLimiter(std::shared_ptr<goutils::utils::BlockCounter> limiter) {
  Limiter& l = TheLimiter();
  ostrel::MutexLock lock(l.mu);
  l.counter = std::move(limiter);
}

DBConn::DBConn(std::shared_ptr<SqlDB> db, std::string drivername, std::string dbtype)
    : db_(std::move(db)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {
  if (auto limiter = CurrentLimiter()) block_ = limiter->BeginUse2();
}

DBConn::~DBConn() {
  currTx_.reset();  // an open transaction rolls back
  ReleaseBlock();
}

std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<SqlDB> db,
                                                std::string_view drivername,
                                                std::string_view dbtype) {
  return std::make_unique<DBConn>(std::move(db), std::string(drivername), std::string(dbtype));
}

void DBConn::ConfigChangeDNA(const std::atomic<std::int32_t>* counter) {
  dbchangedna_ = counter;
  dbdna_ = counter ? counter->load() : 0;
}

bool DBConn::IsClosed() const {
  return dbchangedna_ && dbchangedna_->load() != dbdna_;
}

ostrel::Error DBConn::Ping() {
  return db_->Ping();
}

void DBConn::Resetfunc() {
  queryfunc_ = &DBConn::queryWithDB;
  execfunc_ = &DBConn::execWithDB;
}

ostrel::Error DBConn::BeginTrans() {
  if (currTx_) return ostrel::NewError("Tx already open!");
  auto [tx, err] = db_->Begin();
  if (err) return err;
  currTx_ = std::move(tx);
  queryfunc_ = &DBConn::queryWithTx;
  execfunc_ = &DBConn::execWithTx;
  return nullptr;
}

ostrel::Error DBConn::Commit() {
  Resetfunc();
  if (!currTx_) return ostrel::NewError("None tx!");
  std::unique_ptr<SqlTx> tx = std::move(currTx_);
  return tx->Commit();
}

ostrel::Error DBConn::RollBack() {
  Resetfunc();
  if (!currTx_) return ostrel::NewError("None tx!");
  std::unique_ptr<SqlTx> tx = std::move(currTx_);
  return tx->Rollback();
}

ostrel::Error DBConn::AutoDoneTrans() {
  if (!currTx_) return nullptr;
  return lastOperaErr_ ? RollBack() : Commit();
}

void DBConn::ReleaseBlock() {
  if (!block_) return;
  block_->EndUse();
  block_ = nullptr;
}

ostrel::Error DBConn::Close() {
  if (currTx_) (void)RollBack();  // closing reports the handle's outcome, not the rollback's
  ReleaseBlock();
  if (CloseDBFlag == 1) return db_->Close();
  return nullptr;
}

void DBConn::NoteSQL(std::string_view sql) {
  if (block_) block_->SetDebugInfo(ostrel::Sprintf("[%s]:%s", ostrel::NowString(), sql));
}

ostrel::Result<SqlRows> DBConn::Query(std::string_view sql, const ostrel::Args& args) {
  NoteSQL(sql);
  auto res = (this->*queryfunc_)(sql, args);
  lastOperaErr_ = res.err;
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(sql, res.err, args);
  return res;
}

ostrel::Result<SqlResult> DBConn::Exec(std::string_view sql, const ostrel::Args& args) {
  NoteSQL(sql);
  auto res = (this->*execfunc_)(sql, args);
  lastOperaErr_ = res.err;
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(sql, res.err, args);
  return res;
}

ostrel::Result<SqlRows> DBConn::queryWithDB(std::string_view sql, const ostrel::Args& args) {
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  return db_->Query(text, args);
}

ostrel::Result<SqlRows> DBConn::queryWithTx(std::string_view sql, const ostrel::Args& args) {
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  return currTx_->Query(text, args);
}

ostrel::Result<SqlResult> DBConn::execWithDB(std::string_view sql, const ostrel::Args& args) {
  std::string text(sql);
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  return db_->Exec(text, args);
}

ostrel::Result<SqlResult> DBConn::execWithTx(std::string_view sql, const ostrel::Args& args) {
  std::string text(sql);
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  return currTx_->Exec(text, args);
}

}  // namespace goutils::dbutils
