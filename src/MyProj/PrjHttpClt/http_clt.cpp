// GetUrl, GetUrlAsJSON and PostJsonEx2 over the process-wide HTTP client.
#include "MyProj/PrjHttpClt/http_clt.h"

#include "goutils/utils/textfilter.h"
#include "goutils/zhttp/http_client.h"
#include "ostrel/format.h"

namespace myproj::prjhttpclt {

namespace {

bool ServiceAbsent(const goutils::zhttp::HttpReply& reply) {
  return reply.StatusCode == 404 || reply.StatusCode == 503;
}

// A reply whose text holds no value at all (nothing but blanks) is no answer.
bool GivesNoValue(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

ostrel::Error ErrNoValue(std::string_view body) {
  return ostrel::Errorf("非法的响应数据:%s", body);
}

}  // namespace

ostrel::Result<std::string> GetUrl(std::string_view url) {
  auto [reply, err] = goutils::zhttp::DefaultHttpGet(url);
  if (err) return {{}, err};
  if (ServiceAbsent(reply)) return {{}, ostrel::NewError(reply.Status)};
  return {std::move(reply.Body), reply.ReadErr};
}

ostrel::Result<std::optional<SuperValue>> GetUrlAsJSON(std::string_view url) {
  auto [reply, err] = goutils::zhttp::DefaultHttpGet(url);
  if (err) return {std::nullopt, err};
  if (ServiceAbsent(reply)) return {std::nullopt, ostrel::NewError(reply.Status)};
  if (reply.ReadErr) return {std::nullopt, reply.ReadErr};
  std::string text = goutils::utils::DelNonChineseCharEx(reply.Body, U' ');
  if (GivesNoValue(text)) return {std::nullopt, ErrNoValue(reply.Body)};
  auto [doc, perr] = myproj::wrapper::NewSVFromBufCache(text, false);
  if (perr) return {std::nullopt, perr};
  if (doc && doc->AsInt64("code", 0) == -1) {
    return {doc, ostrel::NewError(doc->StringByName("msg", ""))};
  }
  return {doc, nullptr};
}

ostrel::Result<std::optional<SuperValue>> PostJsonEx2(std::string_view url, std::string_view json) {
  auto [reply, err] = goutils::zhttp::DefaultHttpPost(url, "application/json", json);
  if (err) return {std::nullopt, err};
  if (ServiceAbsent(reply)) return {std::nullopt, ostrel::NewError(reply.Status)};
  if (reply.ReadErr) return {std::nullopt, reply.ReadErr};
  if (GivesNoValue(reply.Body)) return {std::nullopt, ErrNoValue(reply.Body)};
  return myproj::wrapper::NewSVFromBufCache(reply.Body, true);
}

}  // namespace myproj::prjhttpclt
