// One task of the multi-group task executor: the callback that performs it, the function and
// values it was posted with, and what the executor tells it (its group id, the stop error).
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/value.h"

namespace goutils::utils {

class MultiGroupTaskRec;

// A function without arguments (PostTaskFunc, PostTaskFuncAndWait); move-only, and held
// inline when small, so posting one allocates nothing.
using MultiGroupTaskFunc = ostrel::Closure;
// A function of the posted values (PostTaskFuncArgs, PostTaskArgsEx).
using MultiGroupTaskArgsFunc = std::function<void(const ostrel::Args&)>;
// The callback that performs a task; it may read the record's values, group id and error.
using MultiGroupTaskCallBack = std::function<void(MultiGroupTaskRec&)>;
// Told how many members a sign trigger called.
using SignReportFunc = std::function<void(const ostrel::Value& sign_group_id, int count)>;
// The function a record was posted with, when its callback needs one.
using MultiGroupTaskParamFunc =
    std::variant<std::monostate, MultiGroupTaskFunc, MultiGroupTaskArgsFunc, SignReportFunc>;

class MultiGroupTaskRec {
 public:
  MultiGroupTaskRec() = default;
  // A record is queued once: moved in, never copied.
  MultiGroupTaskRec(MultiGroupTaskRec&&) = default;
  MultiGroupTaskRec& operator=(MultiGroupTaskRec&&) = default;
  MultiGroupTaskRec(const MultiGroupTaskRec&) = delete;
  MultiGroupTaskRec& operator=(const MultiGroupTaskRec&) = delete;

  // The group the record was queued under; null before it is queued. Valid while the
  // callback runs.
  const ostrel::Value& GetGroupID() const;
  // Set ("[工作停止]请勿执行耗时操作") when the task runs while its executor stops.
  const ostrel::Error& GetError() const { return err_; }

  // Runs the record: calls Cb with it.
  void CallBack() {
    if (Cb) Cb(*this);
  }
  // Drops the call stack, the group, the values, the callback and the error.
  void Close();

  // A second argument of the callback (PostTaskFuncAndWait keeps its wait record here).
  ostrel::Value arg;
  // The values handed to the task's function.
  ostrel::Args Args;
  MultiGroupTaskParamFunc paramFunc;
  MultiGroupTaskCallBack Cb;
  // The posting thread's stack while DebugMode is 1, else empty.
  std::string CallStack;

 private:
  friend class MultiGroupTask;
  friend class MultiGroupTaskChannel;

  // Points into the group queue that holds the record: the queue outlives its records.
  const ostrel::Value* group_id_ = nullptr;
  ostrel::Error err_;
};

}  // namespace goutils::utils
